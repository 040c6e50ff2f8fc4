import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Pages, take, render, screenshot, assetDataUrl, assetsDir } from "./harness.mjs";
import * as views from "./wizard_views.mjs";

const pages = new Pages("wizard.html", { width: 560, height: 640 });
before(() => pages.start());
after(async () => {
  // No page may reach outside: everything it shows arrives as text or data.
  assert.deepEqual(pages.outside, []);
  await pages.stop();
});
const open = (options) => pages.open(options);

// The tray's answer to "ready": the font and both pictures, as one script.
async function sendAssets(page) {
  const font = assetDataUrl("nunito.ttf", "font/ttf");
  const icon = assetDataUrl("brand-mark.png", "image/png");
  const hint = assetDataUrl("location-hint.png", "image/png");
  await page.evaluate("window.setBrandFont(" + JSON.stringify(font) + ");window.setAssets(" +
    JSON.stringify(icon) + "," + JSON.stringify(hint) + ");");
}

// Lets the stage's enter animation end and the pictures decode, for a screenshot.
async function settle(page) {
  await page.evaluate(async () => {
    const stage = document.querySelector(".stage");
    await Promise.all((stage ? stage.getAnimations() : []).map((a) => a.finished));
    await Promise.all([...document.images].map((i) => i.decode().catch(() => {})));
    await document.fonts.ready;
  });
}

// What the wizard shows, read back from the document.
function shown(page) {
  return page.evaluate(() => {
    const q = (sel) => document.querySelector(sel);
    const texts = (sel) => [...document.querySelectorAll(sel)].map((n) => n.textContent);
    const stage = q(".stage");
    const heroPicture = q(".hero img");
    const chip = q(".stage > .chip");
    const boxes = [...document.querySelectorAll(".check-line")].map((l) => [l.textContent, l.querySelector("input").checked]);
    return {
      welcome: q(".welcome") !== null,
      stepper: q(".stepper") !== null,
      footer: q(".footer") !== null,
      stageClasses: stage ? [...stage.classList].filter((c) => c !== "stage") : null,
      hero: heroPicture ? ["picture", heroPicture.width] : q(".hero .glyph") ? ["glyph", q(".hero .glyph .icon").dataset.icon] : null,
      title: q(".title")?.textContent ?? null,
      subtitle: q(".subtitle")?.textContent ?? null,
      body: q(".body")?.textContent ?? null,
      steps: [...document.querySelectorAll(".step")].map((s) => ({
        n: s.querySelector(".step-number").textContent,
        text: s.querySelector(".step-text").textContent,
        code: s.querySelector(".code")?.textContent ?? null,
        copy: s.querySelector(".copy")?.textContent ?? null,
      })),
      progress: q(".work") ? texts(".work .chip-text, .work-note") : null,
      chip: chip ? [chip.classList.contains("done") ? "done" : "waiting", chip.querySelector(".chip-text").textContent] : null,
      boxes,
      hint: q(".hint") ? [q(".hint img").alt, q(".hint figcaption").textContent] : null,
      bars: [...document.querySelectorAll(".bar")].map((b) => (b.classList.contains("done") ? "done" : b.classList.contains("current") ? "current" : "-")),
      labels: [...document.querySelectorAll(".milestone")].map((l) => (l.classList.contains("current") ? "*" : "") + l.textContent),
      rail: q(".rail-text")?.textContent ?? null,
      error: q(".error")?.textContent ?? null,
      buttons: [...document.querySelectorAll(".buttons .button")].map((b) => [b.textContent, [...b.classList].filter((c) => c !== "button")[0]]),
    };
  });
}

test("the page loads with its policy, posts ready and waits with an empty container", async () => {
  const page = await open({ keepReady: true });
  assert.deepEqual(await take(page), [{ cmd: "ready" }]);
  const head = await page.evaluate(() => ({
    csp: document.querySelector('meta[http-equiv="Content-Security-Policy"]').content,
    title: document.title,
    lang: document.documentElement.lang,
    charset: document.characterSet,
    root: document.getElementById("root").childElementCount,
    scroll: getComputedStyle(document.body).overflow,
  }));
  assert.deepEqual(head, {
    csp: "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:; font-src data:",
    title: "Welcome to Veltrani GPS",
    lang: "en",
    charset: "UTF-8",
    root: 0,
    scroll: "hidden",
  });
  await page.keyboard.press("Escape");
  assert.deepEqual(await take(page), [{ cmd: "close" }]);
});

test("the welcome layout has no stepper, footer or error, and its hero waits for the app icon", async () => {
  const page = await open();
  await render(page, { ...views.welcome, error: "should not show", image_rail: "nor this" });
  let s = await shown(page);
  assert.equal(s.welcome, true);
  assert.equal(s.stepper, false);
  assert.equal(s.footer, false);
  assert.equal(s.error, null);
  assert.equal(s.rail, null);
  assert.deepEqual(s.hero, ["glyph", "gear"]);
  assert.equal(s.title, "Welcome to Veltrani GPS");
  assert.deepEqual(s.buttons, [["Get Started", "primary"]]);
  await page.click("text=Get Started");
  assert.deepEqual(await take(page), [{ cmd: "acknowledge_welcome" }]);
  if (assetsDir) {
    await sendAssets(page);
    await render(page, views.welcome);
    s = await shown(page);
    assert.deepEqual(s.hero, ["picture", 176]);
    await page.waitForFunction(() => document.querySelector(".hero img").complete);
    await screenshot(page, "wizard-welcome");
  }
});

test("each stage draws what its view holds, and only that", async () => {
  const page = await open();
  if (assetsDir) await sendAssets(page);
  const cases = [
    {
      name: "connect",
      view: views.connect(),
      expect: {
        stageClasses: ["stage-connect", "enter"], hero: ["glyph", "iphone"], title: "Connect your iPhone",
        chip: ["waiting", "Waiting…"], steps: [], boxes: [], buttons: [], error: null, progress: null,
        rail: "You’ll also need Apple’s developer image — we’ll walk you through it at the end.",
        bars: ["current", "-", "-", "-", "-"], labels: ["*Connect", "Trust", "Developer Mode", "Image", "Prepare"],
      },
    },
    {
      name: "service-missing",
      view: views.serviceMissing,
      expect: {
        hero: ["glyph", "warning"],
        steps: [{ n: "1", text: views.serviceMissing.steps[0].text, code: "winget install --id Apple.AppleMobileDeviceSupport -e", copy: "Copy" }],
        buttons: [["Install it for me", "primary"]], rail: null,
      },
    },
    {
      // An error on the trust screen only adds the error line.
      name: "trust-error",
      view: views.trust({ error: "The phone said no." }),
      expect: { hero: ["glyph", "shield"], title: "Trust this computer", chip: ["waiting", "Waiting…"], error: "The phone said no.", buttons: [],
        bars: ["done", "current", "-", "-", "-"] },
    },
    {
      name: "developer-mode",
      view: views.developerMode(false),
      expect: { hero: ["glyph", "hammer"], boxes: [["I’ve turned on Developer Mode", false]], bars: ["done", "done", "current", "-", "-"] },
    },
    {
      // At the pairing step the image milestone already counts as done.
      name: "pairing-error",
      view: views.pairingError,
      expect: { hero: ["glyph", "warning"], title: "Let’s try that again", chip: null, body: null,
        error: "bootstrap failed: the device closed the connection", buttons: [["Try again", "primary"]],
        bars: ["done", "done", "done", "done", "current"], labels: ["Connect", "Trust", "Developer Mode", "Image", "*Prepare"] },
    },
    {
      name: "acquire-image",
      view: views.acquireImage(),
      expect: {
        stageClasses: ["stage-acquire_image", "enter"], hero: ["glyph", "box"],
        steps: [
          { n: "1", text: views.acquireImage().steps[0].text, code: null, copy: null },
          { n: "2", text: views.acquireImage().steps[1].text, code: "Xcode_26.x_Universal.xip", copy: "Copy" },
          { n: "3", text: views.acquireImage().steps[2].text, code: null, copy: null },
        ],
        boxes: [["My iPhone is already prepared", false]],
        buttons: [["Choose your Xcode download…", "primary"], ["Open Apple’s download page", "link"], ["I already have the image…", "secondary"]],
        chip: null, bars: ["done", "done", "done", "current", "-"],
      },
    },
    {
      name: "importing",
      view: views.importing,
      expect: {
        title: "One last file", steps: [], boxes: [], buttons: [], error: null, footer: true,
        progress: ["Looking inside Xcode… this is the slow part", "This usually takes a minute or two — Xcode is a big file. You can leave this open."],
      },
    },
    {
      name: "preparing-error",
      view: views.preparingError,
      expect: { body: views.preparingError.body, buttons: [["Try again", "primary"], ["Continue anyway", "secondary"]], chip: null },
    },
    {
      name: "done",
      view: views.done(false),
      expect: {
        hero: assetsDir ? ["picture", 84] : ["glyph", "gear"], title: "You’re all set!",
        boxes: [["Start Veltrani GPS when I sign in", false]], buttons: [["Done", "primary"]], chip: null,
        bars: ["done", "done", "done", "done", "done"], labels: ["Connect", "Trust", "Developer Mode", "Image", "Prepare"],
        hint: assetsDir ? [
          "The Veltrani GPS pin icon in the Windows notification area, with its status panel open above it.",
          "Look for the pin near your clock — click the ⌃ to show hidden icons if you don’t see it. Click it any time for status.",
        ] : null,
      },
    },
  ];
  for (const c of cases) {
    await render(page, c.view);
    const s = await shown(page);
    assert.equal(s.welcome, false, c.name);
    assert.equal(s.stepper, true, c.name);
    for (const [key, value] of Object.entries(c.expect)) assert.deepEqual(s[key], value, c.name + ": " + key);
    await settle(page);
    await screenshot(page, "wizard-" + c.name);
  }
  assert.deepEqual(await take(page), []);
});

test("the enter animation plays on a new stage or completion, not on a re-render", async () => {
  const page = await open();
  const entering = async () => (await shown(page)).stageClasses.includes("enter");
  await render(page, views.trust());
  assert.equal(await entering(), true, "first standard render");
  await render(page, views.trust());
  assert.equal(await entering(), false, "same view again");
  await render(page, views.trust({ error: "changed text only" }));
  assert.equal(await entering(), false, "other keys changed");
  await render(page, views.trust({ step_completed: true }));
  assert.equal(await entering(), true, "step completed");
  assert.deepEqual((await shown(page)).chip, ["done", "Trusted"]);
  assert.equal(await page.locator(".chip .spinner").count(), 0);
  await settle(page);
  await screenshot(page, "wizard-trust-completed");
  await render(page, views.trust({ step_completed: true }));
  assert.equal(await entering(), false, "completed again");
  await render(page, views.developerMode());
  assert.equal(await entering(), true, "next stage");
  // A welcome screen between counts as a stage of its own.
  await render(page, views.welcome);
  await render(page, views.developerMode());
  assert.equal(await entering(), true, "back from welcome");
});

test("buttons post their command, or open_url for an address without navigating", async () => {
  const page = await open();
  await render(page, views.acquireImage({
    buttons: [
      { label: "Choose", command: "choose_xcode_archive", style: "primary" },
      { label: "Both", command: "should_not_be_sent", url: "https://developer.example.com/download/all/", style: "link" },
      { label: "Folder", command: "choose_image_folder", style: "secondary" },
      { label: "Odd style", command: "retry", style: "<fancy>" },
    ],
  }));
  const address = page.url();
  for (const label of ["Choose", "Both", "Folder", "Odd style"]) await page.click(`.buttons .button:text-is("${label}")`);
  assert.deepEqual(await take(page), [
    { cmd: "choose_xcode_archive" },
    { cmd: "open_url", url: "https://developer.example.com/download/all/" },
    { cmd: "choose_image_folder" },
    { cmd: "retry" },
  ]);
  assert.equal(page.url(), address);
  assert.equal(await page.locator("a").count(), 0);
});

test("check boxes ask for the new state and follow only the next render", async () => {
  const page = await open();
  await render(page, views.developerMode(false));
  await page.click(".check-line input");
  assert.deepEqual(await take(page), [{ cmd: "attest_developer_mode", value: true }]);
  assert.deepEqual((await shown(page)).boxes, [["I’ve turned on Developer Mode", false]]);
  await render(page, views.developerMode(true));
  assert.deepEqual((await shown(page)).boxes, [["I’ve turned on Developer Mode", true]]);
  // The label toggles as well; unticking takes the answer back.
  await page.click(".check-line span");
  assert.deepEqual(await take(page), [{ cmd: "attest_developer_mode", value: false }]);
  assert.deepEqual((await shown(page)).boxes, [["I’ve turned on Developer Mode", true]]);

  // Open at Login: a refused change leaves the box where the tray says it is.
  await render(page, views.done(false));
  await page.focus(".check-line input");
  await page.keyboard.press("Space");
  assert.deepEqual(await take(page), [{ cmd: "set_autostart", enabled: true }]);
  assert.deepEqual((await shown(page)).boxes, [["Start Veltrani GPS when I sign in", false]]);
});

test("copying a step code", async () => {
  const page = await open();
  // The clipboard interface answers: the code goes there and the button says so for 1.6 s.
  await page.evaluate(() => {
    window.__copied = [];
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: (t) => { window.__copied.push(t); return Promise.resolve(); } },
    });
  });
  await render(page, views.serviceMissing);
  await page.click(".copy");
  await page.click(".copy", { force: true });
  const during = await page.evaluate(() => {
    const b = document.querySelector(".copy");
    return { text: b.textContent, disabled: b.disabled, copied: window.__copied.slice() };
  });
  assert.deepEqual(during, { text: "Copied", disabled: true, copied: ["winget install --id Apple.AppleMobileDeviceSupport -e"] });
  await page.waitForFunction(() => document.querySelector(".copy").textContent === "Copy", null, { timeout: 4000 });
  assert.equal(await page.locator(".copy").isEnabled(), true);
  assert.deepEqual(await take(page), []);

  // Without the interface, or when it refuses, the copy command on a selected field.
  const fallback = async (clipboard, commandResult) => {
    await page.evaluate(([mode, result]) => {
      window.__commands = [];
      const value = mode === "missing" ? undefined : { writeText: () => Promise.reject(new Error("not allowed")) };
      Object.defineProperty(navigator, "clipboard", { configurable: true, value });
      document.execCommand = (name) => {
        const field = document.activeElement;
        window.__commands.push([name, field.tagName, field.value.slice(field.selectionStart, field.selectionEnd)]);
        return result;
      };
    }, [clipboard, commandResult]);
    await render(page, views.acquireImage());
    await page.click(".copy");
    await page.waitForFunction(() => window.__commands.length > 0);
    return page.evaluate(() => ({
      commands: window.__commands,
      text: document.querySelector(".copy").textContent,
      fields: document.querySelectorAll("textarea").length,
    }));
  };
  assert.deepEqual(await fallback("missing", true),
    { commands: [["copy", "TEXTAREA", "Xcode_26.x_Universal.xip"]], text: "Copied", fields: 0 });
  assert.deepEqual(await fallback("rejecting", true),
    { commands: [["copy", "TEXTAREA", "Xcode_26.x_Universal.xip"]], text: "Copied", fields: 0 });
  // A copy that failed changes nothing, and the button stays usable.
  const failed = await fallback("missing", false);
  assert.deepEqual(failed, { commands: [["copy", "TEXTAREA", "Xcode_26.x_Universal.xip"]], text: "Copy", fields: 0 });
  await page.click(".copy");
  assert.equal(await page.evaluate(() => window.__commands.length), 2);
});

test("the location hint waits for its picture", { skip: !assetsDir && "no built assets" }, async () => {
  const page = await open();
  await render(page, views.done(true));
  assert.equal((await shown(page)).hint, null);
  assert.deepEqual((await shown(page)).hero, ["glyph", "gear"]);
  await sendAssets(page);
  assert.equal((await shown(page)).hint, null, "setAssets draws nothing by itself");
  await render(page, views.done(true));
  const s = await shown(page);
  assert.notEqual(s.hint, null);
  assert.deepEqual(s.hero, ["picture", 84]);
  const picture = await page.evaluate(async () => {
    const img = document.querySelector(".hint img");
    await img.decode();
    return [img.naturalWidth, img.naturalHeight];
  });
  assert.deepEqual(picture, [472, 616]);
  // Assets that are not data URLs are refused.
  await page.evaluate(() => window.setAssets("http://127.0.0.1:9/icon.png", "javascript:alert(1)"));
  await render(page, views.done(true));
  assert.equal((await shown(page)).hint, null);
  assert.deepEqual((await shown(page)).hero, ["glyph", "gear"]);
});

test("titles take the brand font once it has loaded", { skip: !assetsDir && "no built assets" }, async () => {
  const page = await open();
  await render(page, views.trust());
  const family = await page.evaluate(() => getComputedStyle(document.querySelector(".title")).fontFamily);
  assert.match(family, /^Nunito, "Segoe UI Variable Display"/);
  // A font that does not load leaves the fallback in place.
  await page.evaluate(() => window.setBrandFont("data:font/ttf;base64,AAAA"));
  await page.evaluate(() => window.setBrandFont("http://127.0.0.1:9/nunito.ttf"));
  await page.waitForTimeout(200);
  assert.equal(await page.evaluate(() => [...document.fonts].some((f) => f.family === "Nunito" && f.status === "loaded")), false);
  await sendAssets(page);
  await page.waitForFunction(() => [...document.fonts].some((f) => f.family === "Nunito" && f.status === "loaded"));
  const face = await page.evaluate(() => {
    const f = [...document.fonts].find((x) => x.family === "Nunito" && x.status === "loaded");
    return { weight: f.weight, style: f.style };
  });
  assert.deepEqual(face, { weight: "200 1000", style: "normal" });
  // The title now renders in it: set in the fallback alone it is wider or narrower.
  const widths = await page.evaluate(() => {
    const title = document.querySelector(".title");
    const inBrand = title.getBoundingClientRect().width;
    title.style.fontFamily = '"Segoe UI Variable Display", "Segoe UI", system-ui, sans-serif';
    const inFallback = title.getBoundingClientRect().width;
    title.style.fontFamily = "";
    return [inBrand, inFallback];
  });
  assert.notEqual(widths[0], widths[1]);
  await settle(page);
  await screenshot(page, "wizard-trust-font");
});

test("view texts appear literally, odd stage names are harmless", async () => {
  const page = await open();
  const hostile = '<img src="http://127.0.0.1:9/x.png" onerror="window.ipc.postMessage(\'x\')">';
  await render(page, views.trust({
    stage: "trust <script> x",
    title: hostile,
    subtitle: "<b>b</b>",
    body: "<i>i</i>",
    steps: [{ text: "<u>u</u>", code: "<s>s</s>" }],
    chip: { waiting: "<em>w</em>", success: "x" },
    attest: { label: "<strong>l</strong>", command: "attest_image", checked: false },
    image_rail: "<q>r</q>",
    error: hostile,
    buttons: [{ label: "<a href='https://example.com'>go</a>", command: "retry", style: "primary" }],
    milestones: [{ label: "<mark>m</mark>", done: true, current: false }],
  }));
  const s = await shown(page);
  assert.equal(s.title, hostile);
  assert.equal(s.subtitle, "<b>b</b>");
  assert.equal(s.body, "<i>i</i>");
  assert.deepEqual(s.steps, [{ n: "1", text: "<u>u</u>", code: "<s>s</s>", copy: "Copy" }]);
  assert.deepEqual(s.chip, ["waiting", "<em>w</em>"]);
  assert.equal(s.error, hostile);
  assert.deepEqual(s.labels, ["<mark>m</mark>"]);
  assert.deepEqual(s.stageClasses, ["enter"]);
  assert.equal(await page.locator("#root img, #root a, #root b, #root i, #root u, #root s, #root em, #root strong, #root q, #root mark, #root script").count(), 0);
  assert.deepEqual(await take(page), []);
});

test("the wizard keeps its light palette in a dark scheme", async () => {
  const page = await open({ colorScheme: "dark" });
  if (assetsDir) await sendAssets(page);
  await render(page, views.acquireImage());
  const colours = await page.evaluate(() => ({
    page: getComputedStyle(document.body).backgroundColor,
    text: getComputedStyle(document.querySelector(".title")).color,
    primary: getComputedStyle(document.querySelector(".button.primary")).backgroundColor,
  }));
  assert.deepEqual(colours, { page: "rgb(252, 252, 251)", text: "rgb(26, 26, 31)", primary: "rgb(53, 51, 122)" });
  await settle(page);
  await screenshot(page, "wizard-dark-scheme");
});

test("motion slows or stops under reduced motion", async () => {
  const read = async (page) => {
    await render(page, views.importing);
    const work = await page.evaluate(() => ({
      enter: getComputedStyle(document.querySelector(".stage")).animationName,
      spinner: getComputedStyle(document.querySelector(".spinner")).animationDuration,
      sweep: getComputedStyle(document.querySelector(".track-bar")).animationDuration,
    }));
    await render(page, views.trust({ step_completed: true }));
    const check = await page.evaluate(() => getComputedStyle(document.querySelector(".chip-check")).animationName);
    return { ...work, check };
  };
  assert.deepEqual(await read(await open()), { enter: "enter", spinner: "0.8s", sweep: "1.5s", check: "pop" });
  assert.deepEqual(await read(await open({ reducedMotion: "reduce" })), { enter: "none", spinner: "2s", sweep: "4s", check: "none" });
});

test("a long stage scrolls inside the stage area while the footer stays", async () => {
  const page = await open();
  const many = views.acquireImage({
    steps: Array.from({ length: 8 }, (_, i) => ({ text: "Step " + i + " " + "words ".repeat(30), code: "code-" + i })),
  });
  await render(page, many);
  const layout = await page.evaluate(() => {
    const scroll = document.querySelector(".stage-scroll");
    const footer = document.querySelector(".footer").getBoundingClientRect();
    const stage = document.querySelector(".stage").getBoundingClientRect();
    return {
      scrolls: scroll.scrollHeight > scroll.clientHeight,
      footerInside: footer.bottom <= window.innerHeight + 0.5,
      stageTop: stage.top >= scroll.getBoundingClientRect().top - 0.5,
      pageScroll: document.scrollingElement.scrollHeight <= window.innerHeight,
    };
  });
  assert.deepEqual(layout, { scrolls: true, footerInside: true, stageTop: true, pageScroll: true });
  await settle(page);
  await screenshot(page, "wizard-long");
  // A short stage sits in the middle of the area.
  await render(page, views.preparing());
  const middle = await page.evaluate(async () => {
    await Promise.all(document.querySelector(".stage").getAnimations().map((a) => a.finished));
    const area = document.querySelector(".stage-scroll").getBoundingClientRect();
    const stage = document.querySelector(".stage").getBoundingClientRect();
    return Math.abs((stage.top - area.top) - (area.bottom - stage.bottom));
  });
  assert.ok(middle < 2, String(middle));
});

// Every text of a stage and of its footer, each where the window shows it:
// inside the stage area (or the footer), nothing scrolled or cut off.
function fits(page) {
  return page.evaluate(async () => {
    const stage = document.querySelector(".stage");
    await Promise.all(stage.getAnimations().map((a) => a.finished));
    await Promise.all([...document.images].map((i) => i.decode().catch(() => {})));
    const area = document.querySelector(".stage-scroll");
    const within = (r, b) => r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5 && r.left >= b.left - 0.5 && r.right <= b.right + 0.5;
    const window_ = { top: 0, left: 0, bottom: innerHeight, right: innerWidth };
    // Seen when inside its part of the screen (the stepper, the stage area or
    // the footer) and inside the window.
    const seen = (r, el) => within(r, el.closest(".stepper, .stage-scroll, .footer").getBoundingClientRect()) && within(r, window_);
    const cut = [];
    const walker = document.createTreeWalker(document.getElementById("root"), NodeFilter.SHOW_TEXT);
    for (let n; (n = walker.nextNode());) {
      if (!n.nodeValue.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      for (const r of range.getClientRects()) if (!seen(r, n.parentElement)) cut.push(n.nodeValue.trim().slice(0, 40));
    }
    for (const el of document.querySelectorAll(".stage input, .stage button, .stage img, .footer button"))
      if (!seen(el.getBoundingClientRect(), el)) cut.push("<" + el.tagName.toLowerCase() + ">");
    // Rows of buttons: a button that starts below the row so far begins the next.
    let rows = 0;
    let rowBottom = -Infinity;
    for (const r of [...document.querySelectorAll(".footer .buttons .button")].map((b) => b.getBoundingClientRect()).sort((a, b) => a.top - b.top)) {
      if (r.top >= rowBottom - 0.5) rows += 1;
      rowBottom = Math.max(rowBottom, r.bottom);
    }
    return { scrolls: area.scrollHeight > area.clientHeight + 1, cut: [...new Set(cut)], buttonRows: rows <= 2 };
  });
}

test("the image step fits its 560 by 640 window: all of its text and the footer, without scrolling", async () => {
  const error = "we read that Xcode but it doesn’t contain the developer image we need — it’s too old. Use Xcode 16 or newer (the newest release is always safe).";
  const screens = {
    "acquire": views.acquireImage(),
    "acquire-ticked": views.acquireImage({ attest: { label: "My iPhone is already prepared", command: "attest_image", checked: true } }),
    "acquire-error": views.acquireImage({ error }),
    "importing": views.importing,
  };
  const page = await open();
  const faces = assetsDir ? ["fallback", "brand"] : ["fallback"];
  for (const face of faces) {
    if (face === "brand") await sendAssets(page);
    for (const [name, view] of Object.entries(screens)) {
      // A render of another stage first, so each one enters afresh.
      await render(page, views.preparing());
      await render(page, view);
      await page.evaluate(() => document.fonts.ready);
      assert.deepEqual(await fits(page), { scrolls: false, cut: [], buttonRows: true }, face + " " + name);
      if (face === faces.at(-1)) await screenshot(page, "wizard-image-" + name);
    }
  }
});

test("every step fits its 560 by 640 window with its longest texts", async () => {
  const slow = "Still working. On an iPhone we haven’t set up before, this installs Apple’s developer image — that needs a round trip to Apple and can take a minute or two. You can leave this window open.";
  const wifi = "We can see your iPhone over Wi-Fi, but setup needs a cable — pairing can only be set up over one. You can go wireless once setup is done.";
  // A failed pairing names the agent's cause in full.
  const pairingFailed = "We couldn’t finish pairing with your iPhone: location service unavailable: remote pairing setup: the device closed the connection before it answered (os error 104). Keep it unlocked and connected, then try again.";
  const verifyFailed = "We couldn’t reach your iPhone’s location service. Keep it unlocked and connected, then try again. (verify failed: location service unavailable: device socket io failed)";
  // The agent's refusal of an imported or chosen folder, and verify's failure
  // naming the folder (a long Windows path).
  const refused = "That folder’s developer image can’t be used: its BuildManifest.plist doesn’t name the personalised image (PersonalizedDMG). Import it again from your Xcode download, or choose another folder.";
  const unusable = "The developer image in C:\\Users\\José Álvarez-Domínguez\\AppData\\Local\\Veltrani GPS\\developer-image\\Restore can’t be used: its BuildManifest.plist doesn’t name the personalised image (PersonalizedDMG). Import it again from your Xcode download, or choose another folder.";
  const chooseAgain = [
    { label: "Choose your Xcode download…", command: "choose_xcode_archive", style: "primary" },
    { label: "I already have the image…", command: "choose_image_folder", style: "secondary" },
    { label: "Try again", command: "retry", style: "link" },
  ];
  const screens = {
    "connect": views.connect({ error: views.LOST_CONTACT }),
    "connect-wifi": views.connect({ body: wifi, error: views.LOST_CONTACT }),
    "service-missing": { ...views.serviceMissing, image_rail: views.RAIL },
    "service-missing-error": { ...views.serviceMissing, image_rail: views.RAIL, error: views.INSTALLER_FAILED },
    "trust": views.trust({ image_rail: views.RAIL, error: views.LOST_CONTACT }),
    "developer-mode": { ...views.developerMode(true), image_rail: views.RAIL, error: views.LOST_CONTACT },
    "pairing": views.pairing({ image_rail: views.RAIL }),
    "pairing-error": { ...views.pairingError, image_rail: views.RAIL, error: pairingFailed },
    "acquire-refused": views.acquireImage({ error: refused }),
    // Back at the image step because the doctor found the chosen image unusable.
    "acquire-chosen-unusable": views.acquireImage({ error: "The developer image chosen earlier can’t be used any more — it’s missing or incomplete. Choose your Xcode download again, or another folder." }),
    "preparing-slow": views.preparing({ body: slow }),
    "preparing-error": { ...views.preparingError, error: verifyFailed },
    "preparing-image-error": { ...views.preparingError, body: undefined, buttons: chooseAgain, error: unusable },
    "done": views.done(true),
    "done-unverified": views.doneUnverified(false),
    // An error in the footer leaves the done screen less room: its picture
    // and caption still show, nothing scrolls.
    "done-lost-contact": { ...views.doneUnverified(false), error: views.LOST_CONTACT },
    "done-late-failure": { ...views.doneUnverified(true), error: pairingFailed },
  };
  const page = await open();
  const faces = assetsDir ? ["fallback", "brand"] : ["fallback"];
  const failures = [];
  for (const face of faces) {
    if (face === "brand") await sendAssets(page);
    for (const [name, view] of Object.entries(screens)) {
      await render(page, views.welcome);
      await render(page, view);
      await page.evaluate(() => document.fonts.ready);
      const got = await fits(page);
      if (got.scrolls || got.cut.length || !got.buttonRows) failures.push(face + " " + name + ": " + JSON.stringify(got));
      if (face === "brand" && name.startsWith("done")) {
        // The picture of where to find the tray icon, at a size one can read.
        const hint = await page.evaluate(() => document.querySelector(".hint img")?.getBoundingClientRect().height ?? 0);
        if (hint < 110) failures.push(face + " " + name + ": the hint picture is " + hint + " px high");
      }
      if (face === faces.at(-1)) await screenshot(page, "wizard-fit-" + name);
    }
  }
  assert.deepEqual(failures, []);
});

test("a step's command wraps only between its words", async () => {
  const page = await open();
  await render(page, views.serviceMissing);
  const breaks = await page.evaluate(() => {
    const node = document.querySelector(".code").firstChild;
    const text = node.nodeValue;
    const starts = [];
    let top;
    for (let i = 0; i < text.length; i++) {
      const range = document.createRange();
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      const r = range.getClientRects()[0];
      if (!r || r.width === 0) continue;
      if (top === undefined || r.top > top + 2) starts.push(i);
      top = r.top;
    }
    return starts.filter((i) => i > 0 && text[i - 1] !== " ").map((i) => text.slice(i - 3, i + 3));
  });
  assert.deepEqual(breaks, []);
});

test("a re-render of the stage on screen keeps where it was scrolled", async () => {
  const page = await open();
  const long = (extra = {}) => ({
    ...views.serviceMissing,
    steps: Array.from({ length: 8 }, (_, i) => ({ text: "Step " + i + " " + "words ".repeat(30), code: "code-" + i })),
    ...extra,
  });
  await render(page, long());
  const scrolled = await page.evaluate(() => {
    const area = document.querySelector(".stage-scroll");
    area.scrollTop = area.scrollHeight;
    return area.scrollTop;
  });
  assert.ok(scrolled > 100, String(scrolled));
  // "Install it for me" failed: the same stage comes back with an error.
  await render(page, long({ error: views.INSTALLER_FAILED }));
  const kept = await page.evaluate(() => document.querySelector(".stage-scroll").scrollTop);
  assert.ok(Math.abs(kept - scrolled) < 60, kept + " after " + scrolled);
  // Another stage starts at the top.
  await render(page, views.trust());
  await render(page, long());
  assert.equal(await page.evaluate(() => document.querySelector(".stage-scroll").scrollTop), 0);
});
