// Set by the Disconnect action, cleared by the route effect once the keyboard is no longer live.
import type { Accessor, Setter } from "solid-js";
import { defineContext } from "../stores/context";

export const [DisconnectRequestedContext, useDisconnectRequested] =
  defineContext<[Accessor<boolean>, Setter<boolean>]>("DisconnectRequested");
