// Addresses outside the application that the interface opens.
import type { KeyboardModel } from "../bridge/records";
import { GEOMETRY_SLUGS } from "../devices/models";
import { WEB_URL } from "../pellum/pellum_client";

export const TRAINER_WEB = "https://train.brivane.com";
export const SUPPORT_EMAIL = "support@brivane.com";
export const WEBSITE = "https://brivane.com";
/** The maker's page on setting up the keyboards' udev rules. */
export const UDEV_HELP = `${WEBSITE}/help/linux-udev`;

/** The configurator's editor for a layout revision of a model; the ids come from the keyboard, so they are encoded. */
export const editor_url = (model: KeyboardModel, layout_id: string, revision_id: string) =>
  `${WEB_URL}/${GEOMETRY_SLUGS[model]}/layouts/${encodeURIComponent(layout_id)}/${encodeURIComponent(revision_id)}/0`;
