// The dialog that shows a new version of the application and installs it.
import { type Component, Match, Show, Switch } from "solid-js";
import { render_notes } from "./markdown";
import { Modal } from "./modal";
import { download_percent, useUpdateUi } from "./updates";

export const ProgressBar: Component<{ percent: number | undefined; label?: string }> = (props) => (
  <div
    class="progress"
    classList={{ "is-indeterminate": props.percent === undefined }}
    role="progressbar"
    aria-label={props.label ?? "Progress"}
    aria-valuemin="0"
    aria-valuemax="100"
    aria-valuenow={props.percent}
  >
    <div class="progress-fill" style={props.percent === undefined ? undefined : { width: `${props.percent}%` }} />
  </div>
);

const megabytes = (bytes: number) => (bytes / 1_000_000).toFixed(1);

export const UpdateModal: Component = () => {
  const ui = useUpdateUi();
  const stage = () => ui.stage();
  const title = () => {
    const s = stage();
    switch (s.kind) {
      case "Checking":
        return "Looking up the release…";
      case "Available":
        return `Tarnell ${s.info.version} is available`;
      case "Installing":
        return "Updating";
      case "Downloaded":
        return "Downloaded";
      case "Failed":
        return "Update failed";
    }
  };
  return (
    <Show when={ui.modal_open()}>
      <Modal class="update-modal" labelledby="update-modal-title" step={stage().kind} onClose={stage().kind === "Installing" ? undefined : ui.close}>
        <h2 class="modal-title" id="update-modal-title">
          {title()}
        </h2>
        <Switch>
          <Match when={stage().kind === "Available" && stage()}>
            {(s) => {
              const info = () => (s() as { info: { currentVersion: string; notes: string | null } }).info;
              return (
                <>
                  <p class="modal-body">You have {info().currentVersion}.</p>
                  <Show when={(info().notes ?? "").trim() !== ""} fallback={<p class="modal-body">No release notes for this version.</p>}>
                    <div class="changelog" tabindex="0" innerHTML={render_notes(info().notes ?? "")} />
                  </Show>
                  <div class="modal-actions">
                    <button type="button" class="button button-ghost" onClick={ui.close}>
                      Not now
                    </button>
                    <button type="button" class="button button-primary" onClick={() => void ui.install()}>
                      Update
                    </button>
                  </div>
                </>
              );
            }}
          </Match>
          <Match when={stage().kind === "Installing"}>
            <p class="modal-body">Tarnell will restart when this finishes.</p>
            <ProgressBar percent={download_percent(ui.progress())} />
            <p class="progress-label">
              <Show when={ui.progress()} fallback="Starting the download">
                {(p) => (
                  <>
                    {megabytes(p().downloaded)} MB
                    <Show when={p().total}>{(total) => <> of {megabytes(total())} MB</>}</Show>
                  </>
                )}
              </Show>
            </p>
          </Match>
          <Match when={stage().kind === "Downloaded" && stage()}>
            {(s) => (
              <>
                <p class="modal-body">
                  A debug build stops here rather than replacing itself. The
                  verified artifact is at:
                </p>
                <p class="update-path">{(s() as { path: string }).path}</p>
                <div class="modal-actions">
                  <button type="button" class="button button-primary" onClick={ui.close}>
                    Close
                  </button>
                </div>
              </>
            )}
          </Match>
          <Match when={stage().kind === "Failed" && stage()}>
            {(s) => (
              <>
                <p class="modal-body freeze-error">{(s() as { text: string }).text}</p>
                <div class="modal-actions">
                  <button type="button" class="button button-primary" onClick={ui.close}>
                    Close
                  </button>
                </div>
              </>
            )}
          </Match>
        </Switch>
      </Modal>
    </Show>
  );
};
