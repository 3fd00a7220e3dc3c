// The frame every dialog of the interface shares: a dimmed backdrop, the focus taken in on showing,
// kept inside with Tab and Shift+Tab, Escape for the dialog's close action, and the focus handed
// back when it goes.
import { createEffect, type JSX, on, onCleanup, type ParentComponent } from "solid-js";

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function focusables(frame: HTMLElement): HTMLElement[] {
  return [...frame.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((e) => e !== frame);
}

/** The next element for Tab (or Shift+Tab) from `from`, wrapping at either end. */
export function next_focus(list: HTMLElement[], from: Element | null, back: boolean): HTMLElement | undefined {
  if (list.length === 0) return undefined;
  const at = list.indexOf(from as HTMLElement);
  if (at < 0) return back ? list[list.length - 1] : list[0];
  return list[(at + (back ? list.length - 1 : 1)) % list.length];
}

/** `step`: a dialog whose content changes in place (a stage) takes the focus in again on each change. */
export const Modal: ParentComponent<{ class?: string; labelledby: string; onClose?: () => void; step?: unknown }> = (props) => {
  let frame!: HTMLDivElement;
  const before = document.activeElement;

  const on_key: JSX.EventHandler<HTMLDivElement, KeyboardEvent> = (event) => {
    if (event.key === "Escape" && props.onClose !== undefined) {
      event.preventDefault();
      event.stopPropagation();
      props.onClose();
      return;
    }
    if (event.key !== "Tab") return;
    event.preventDefault();
    next_focus(focusables(frame), document.activeElement, event.shiftKey)?.focus();
  };

  createEffect(
    on(
      () => props.step,
      () => {
        const first =
          frame.querySelector<HTMLElement>(".modal-actions button:not([disabled])") ?? focusables(frame)[0] ?? frame;
        first.focus();
      },
    ),
  );
  onCleanup(() => {
    if (before instanceof HTMLElement && before.isConnected) before.focus();
  });

  return (
    <div class="modal-backdrop">
      <div
        ref={frame}
        class={`modal${props.class ? ` ${props.class}` : ""}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={props.labelledby}
        tabindex="-1"
        onKeyDown={on_key}
      >
        {props.children}
      </div>
    </div>
  );
};
