import type { Component } from "solid-js";

export const appTitle = "Tarnell";

export const App: Component = () => (
  <main>
    <h1>{appTitle}</h1>
  </main>
);
