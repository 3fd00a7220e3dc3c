// The live layout ("/layout") and heatmap ("/heatmap") pages; the sign-in page takes their place
// while the keyboard's layout is private.
import { type Component, Show } from "solid-js";
import { useLayout } from "./layout_store";
import { SignInPage } from "./pellum_account";

export const LivePage: Component<{ heatmap: boolean }> = (props) => {
  const layout = useLayout();
  return (
    <Show when={!layout.is_private()} fallback={<SignInPage />}>
      <section class="page page-full page-board">
        <h1>{props.heatmap ? "Heatmap" : "My Layout"}</h1>
      </section>
    </Show>
  );
};
