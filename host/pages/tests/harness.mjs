// Drives the pages in headless Chromium the way the tray's web view does:
// the page is loaded from its HTML text, `window.ipc` exists before the
// page's own script runs, and the program talks to the page only by
// evaluating script texts (`window.render(...)` and the asset calls).
import { readFileSync, mkdirSync } from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";

const pagesDir = process.env.VELTRANI_PAGES_DIR || path.resolve(import.meta.dirname, "..");
export const assetsDir = process.env.VELTRANI_PAGES_ASSETS || "";
const screenshotDir = process.env.VELTRANI_PAGES_SCREENSHOTS || "";
const executablePath = process.env.VELTRANI_CHROMIUM || "/usr/bin/chromium";

// The page is served under a made-up address so that every other request it
// might make is seen (and refused) here.
const PAGE_URL = "http://pages.invalid/page.html";

export function pageSource(name) {
  return readFileSync(path.join(pagesDir, name), "utf8");
}

export function assetDataUrl(file, media) {
  if (!assetsDir) throw new Error("VELTRANI_PAGES_ASSETS is not set");
  return "data:" + media + ";base64," + readFileSync(path.join(assetsDir, file)).toString("base64");
}

// A browser with one tab per page and option set: a new tab costs seconds
// (a renderer process), a fresh load of the page in a kept tab milliseconds.
export class Pages {
  constructor(file, viewport = { width: 320, height: 600 }) {
    this.file = file;
    this.viewport = viewport;
    this.tabs = new Map();
    this.outside = [];
  }

  async start() {
    this.browser = await chromium.launch({ executablePath });
  }

  async stop() {
    await this.browser?.close();
  }

  // The page, freshly loaded (its script has run and posted "ready"), with
  // the messages it posted so far emptied unless `keepReady`.
  async open({ colorScheme = "light", reducedMotion = "no-preference", keepReady = false } = {}) {
    const key = colorScheme + "/" + reducedMotion;
    let page = this.tabs.get(key);
    if (!page) {
      page = await this.newTab(colorScheme, reducedMotion);
      this.tabs.set(key, page);
    }
    await page.goto(PAGE_URL);
    if (!keepReady) {
      const first = await take(page);
      if (first.length !== 1 || first[0].cmd !== "ready") throw new Error("page did not post ready: " + JSON.stringify(first));
    }
    return page;
  }

  async newTab(colorScheme, reducedMotion) {
    const context = await this.browser.newContext({ colorScheme, reducedMotion, viewport: this.viewport });
    const page = await context.newPage();
    const html = pageSource(this.file);
    page.on("request", (request) => {
      const url = request.url();
      if (url !== PAGE_URL && !url.startsWith("data:")) this.outside.push(url);
    });
    await page.route("**/*", (route) => {
      if (route.request().url() === PAGE_URL) {
        return route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: html });
      }
      return route.abort();
    });
    // What the web view host gives every page before its scripts run.
    await page.addInitScript(() => {
      const posted = [];
      Object.defineProperty(window, "__posted", { value: posted });
      Object.defineProperty(window, "ipc", {
        value: Object.freeze({ postMessage: (text) => posted.push(String(text)) }),
        writable: false,
        configurable: false,
      });
    });
    return page;
  }
}

// The messages the page posted so far, each parsed; `take` empties the list.
export async function posted(page) {
  const texts = await page.evaluate(() => window.__posted.slice());
  return texts.map((t) => JSON.parse(t));
}
export async function take(page) {
  const texts = await page.evaluate(() => window.__posted.splice(0));
  return texts.map((t) => JSON.parse(t));
}

// What the program does: "window.render(" + compact JSON + ")".
export async function render(page, view) {
  await page.evaluate("window.render(" + JSON.stringify(view) + ")");
}

export async function screenshot(page, name) {
  if (!screenshotDir) return;
  mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, name + ".png"), fullPage: true });
}
