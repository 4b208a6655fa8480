// Stands in for @xterm/addon-webgl when the bench runs without it (RENDERER=dom).
export class WebglAddon {
  constructor() {
    throw new Error("the WebGL addon is not installed for this run (WEBGL_ADDON)");
  }
  activate(): void {}
  dispose(): void {}
}
