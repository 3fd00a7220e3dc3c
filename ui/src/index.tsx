import { render } from "solid-js/web";
import { App } from "./App";

// The desktop shell opens the start page by its file name; the interface's own root is "/".
if (window.location.pathname === "/index.html") window.history.replaceState(null, "", "/");

render(() => <App />, document.getElementById("root")!);
