// The browser's first screen: pairing and connecting a keyboard over WebHID.
import type { Component } from "solid-js";

export const WebConnect: Component = () => (
  <section class="connect-screen">
    <h1 class="wordmark">Tarnell</h1>
  </section>
);
