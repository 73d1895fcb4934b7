// The switches every headless Chromium of the browser tests and benchmarks starts with: no
// sandbox when run as root (a container), and nothing of its own on the network (updates,
// sync, background fetches) that would mix with what a test or a measurement watches.
export function quietChromiumArgs() {
  return [
    ...(process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : []),
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
    "--test-type",
  ];
}
