// Pages routed by the shell that are still to be filled in, and the fallback for unknown paths.
import type { Component } from "solid-js";

const Page: Component<{ title: string; class?: string }> = (props) => (
  <section class={props.class ?? "page"}>
    <header class="page-header">
      <h1>{props.title}</h1>
    </header>
  </section>
);


export const NotFound: Component = () => <Page title="Not found" />;
