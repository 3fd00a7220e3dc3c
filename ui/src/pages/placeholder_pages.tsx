// Pages routed by the shell that are still to be filled in, and the fallback for unknown paths.
import { useParams } from "@solidjs/router";
import type { Component } from "solid-js";

const Page: Component<{ title: string; class?: string }> = (props) => (
  <section class={props.class ?? "page"}>
    <header class="page-header">
      <h1>{props.title}</h1>
    </header>
  </section>
);

export const SettingsPage: Component = () => <Page title="Settings" />;
export const SmartLayersPage: Component = () => <Page title="Smart Layers" />;
export const BatteryPage: Component = () => <Page title="Battery" />;
export const BatterySessionsPage: Component = () => <Page title="Battery sessions" />;
export const BatteryStatsPage: Component = () => <Page title="Battery statistics" />;

export const BatterySessionPage: Component = () => {
  const params = useParams<{ id: string }>();
  return (
    <section class="page" data-session={params.id}>
      <header class="page-header">
        <h1>Battery session</h1>
        <p class="page-sub">{params.id}</p>
      </header>
    </section>
  );
};

export const NotFound: Component = () => <Page title="Not found" />;
