// The settings of a first start, as the program answers `get_settings`: shared by the browser tests
// and the unit tests, which cannot import each other's files.
export const first_start_settings = (over = {}) => ({
  pinned: null,
  update_check: null,
  key_type_colors: null,
  theme: null,
  smart_layers: { enabled: false, links: [] },
  known_ble: [],
  start_minimized: false,
  pellum_staging: false,
  dismissed_radio: null,
  tray: null,
  ...over,
});
