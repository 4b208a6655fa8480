// The pane's overview ruler: a strip over the terminal's scrollbar that shows where the
// highlighted lines stand in the whole buffer. The terminal's own ruler repaints its canvas at
// every frame that renders rows, marks or not, which costs a scrolling pane a canvas update per
// frame; this one paints only when what it shows changes: a mark added or gone, the strip's
// size, the theme, and (while it shows marks) new output, which moves them; that at most a few
// times a second, since a mark then moves by a pixel or so at a time.

import type { IDisposable, IMarker, Terminal } from "@xterm/xterm";

/** The strip's width in CSS pixels: the scrollbar's, which the fit leaves free beside the text
 *  when the terminal has no ruler of its own. */
export const RULER_WIDTH = 14;
/** How long output may move the marks before they are painted again. */
const MOVED_REPAINT_MS = 250;
const BORDER = 1;

interface Mark {
  marker: IMarker;
  color: string;
}

export class OverviewRuler {
  private readonly canvas: HTMLCanvasElement;
  private readonly ctx: CanvasRenderingContext2D | null;
  private readonly marks = new Set<Mark>();
  private readonly subs: IDisposable[] = [];
  private readonly observer: ResizeObserver | null = null;
  private cssHeight = 0;
  private frame: number | null = null;
  private timer: number | null = null;
  private lastPaint = -Infinity;
  private disposed = false;
  /** How many times the strip was painted (for tests). */
  paints = 0;

  /** Whether no paint is waiting. */
  get idle(): boolean {
    return this.frame === null && this.timer === null;
  }

  constructor(private readonly term: Terminal) {
    const element = term.element;
    if (!element) throw new Error("the terminal is not open");
    const doc = element.ownerDocument;
    this.canvas = doc.createElement("canvas");
    this.canvas.className = "xterm-decoration-overview-ruler";
    this.canvas.style.width = `${RULER_WIDTH}px`;
    // Where the terminal puts a ruler of its own.
    element.insertBefore(this.canvas, element.querySelector(".xterm-viewport"));
    this.ctx = this.canvas.getContext("2d");
    const screen = element.querySelector<HTMLElement>(".xterm-screen");
    if (screen) {
      this.observer = new ResizeObserver((entries) => {
        const height = entries[entries.length - 1].contentRect.height;
        if (height === this.cssHeight) return;
        this.cssHeight = height;
        this.queue(true);
      });
      this.observer.observe(screen);
    }
    this.subs.push(
      term.buffer.onBufferChange((buffer) => {
        this.canvas.style.display = buffer.type === "alternate" ? "none" : "block";
      }),
      // New lines move every mark (they take a smaller share of a longer buffer, or shift up
      // once the scrollback is full); without marks there is nothing to move.
      term.onWriteParsed(() => {
        if (this.marks.size > 0) this.queue(false);
      }),
    );
  }

  /** Shows the marker's line in the colour until the marker is disposed. */
  mark(marker: IMarker, color: string): void {
    if (marker.isDisposed) return;
    const mark = { marker, color };
    this.marks.add(mark);
    marker.onDispose(() => {
      this.marks.delete(mark);
      this.queue(true);
    });
    this.queue(true);
  }

  /** Paints again at the next frame (after a change of theme). */
  refresh(): void {
    this.queue(true);
  }

  dispose(): void {
    this.disposed = true;
    if (this.frame !== null) cancelAnimationFrame(this.frame);
    if (this.timer !== null) window.clearTimeout(this.timer);
    this.frame = this.timer = null;
    this.observer?.disconnect();
    for (const s of this.subs) s.dispose();
    this.marks.clear();
    this.canvas.remove();
  }

  /** A change of what is shown paints at the next frame; marks moved by output wait until the
   *  last paint is MOVED_REPAINT_MS old. */
  private queue(now: boolean): void {
    // Marks still held when the pane goes are disposed with the terminal, after the ruler.
    if (this.frame !== null || this.disposed) return;
    const wait = now ? 0 : this.lastPaint + MOVED_REPAINT_MS - performance.now();
    if (wait <= 0) {
      if (this.timer !== null) window.clearTimeout(this.timer);
      this.timer = null;
      this.frame = requestAnimationFrame(() => {
        this.frame = null;
        this.paint();
      });
    } else if (this.timer === null) {
      this.timer = window.setTimeout(() => {
        this.timer = null;
        this.queue(true);
      }, wait);
    }
  }

  private paint(): void {
    const ctx = this.ctx;
    if (!ctx) return;
    this.lastPaint = performance.now();
    this.paints++;
    const dpr = window.devicePixelRatio || 1;
    const width = Math.round(RULER_WIDTH * dpr);
    const height = Math.round(this.cssHeight * dpr);
    if (this.canvas.width !== width || this.canvas.height !== height) {
      this.canvas.width = width;
      this.canvas.height = height;
      this.canvas.style.height = `${this.cssHeight}px`;
    } else {
      ctx.clearRect(0, 0, width, height);
    }
    if (height === 0) return;
    ctx.fillStyle = this.term.options.theme?.overviewRulerBorder ?? "#ffffff";
    ctx.fillRect(0, 0, BORDER, height);

    // The marks stand in the right third of the strip, each line at its share of the buffer,
    // never shorter than a few pixels so a single line in a long buffer still shows.
    const lines = Math.max(1, this.term.buffer.normal.length);
    const third = Math.floor((width - BORDER) / 3);
    const x = width - third;
    const perLine = height / lines;
    const tall = Math.round(Math.min(Math.max(perLine, 6 * dpr), 12 * dpr));
    let lastY = -1;
    let lastColor = "";
    for (const { marker, color } of this.marks) {
      if (marker.line < 0) continue;
      const y = Math.min(height - tall, Math.max(0, Math.round(marker.line * perLine + perLine / 2 - tall / 2)));
      if (y === lastY && color === lastColor) continue;
      lastY = y;
      lastColor = color;
      ctx.fillStyle = color;
      ctx.fillRect(x, y, third, tall);
    }
  }
}
