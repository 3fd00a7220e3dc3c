// The compiled interface module until the shared C++ code is compiled for the page: a valid
// WebAssembly module whose one export, `start`, does nothing.
export function interfaceModule() {
  const name = [..."start"].map((c) => c.charCodeAt(0));
  return Uint8Array.from([
    0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, // magic, version 1
    0x01, 0x04, 0x01, 0x60, 0x00, 0x00, // type section: () -> ()
    0x03, 0x02, 0x01, 0x00, // function section: one function of type 0
    0x07, name.length + 4, 0x01, name.length, ...name, 0x00, 0x00, // export "start" = function 0
    0x0a, 0x04, 0x01, 0x02, 0x00, 0x0b, // code section: one empty body
  ]);
}
