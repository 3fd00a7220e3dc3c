// A Vite plugin for a module that the build makes from one of the program's source files, so that
// the interface carries the program's own definition rather than a copy of it.
export function sourceModule(specifier, file, code) {
  const id = `\0${specifier}`;
  return {
    name: specifier.replace("@tarnell/", "tarnell-"),
    resolveId: (source) => (source === specifier ? id : undefined),
    load(loaded) {
      if (loaded !== id) return undefined;
      this.addWatchFile?.(file);
      return code();
    },
  };
}
