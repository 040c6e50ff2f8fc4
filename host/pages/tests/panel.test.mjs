import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Pages, posted, take, render, screenshot, assetDataUrl, assetsDir } from "./harness.mjs";
import * as views from "./panel_views.mjs";

const pages = new Pages("panel.html");
before(() => pages.start());
after(async () => {
  // No page may reach outside: everything it shows arrives as text or data.
  assert.deepEqual(pages.outside, []);
  await pages.stop();
});
const open = (options) => pages.open(options);

// What the panel shows, read back from the document.
function shown(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const badge = $("badge");
    const primary = $("primary-slot").firstElementChild;
    return {
      badge: {
        state: badge.dataset.state ?? null,
        icon: badge.firstElementChild.dataset.icon ?? null,
        pulse: badge.firstElementChild.classList.contains("pulse"),
      },
      title: $("title").textContent,
      detail: $("detail").hidden ? null : $("detail").textContent,
      rows: [...$("devices").children].map((row) => ({
        state: row.dataset.state ?? null,
        icon: row.querySelector(".device-icon .icon").dataset.icon,
        text: row.querySelector(".device-text").textContent,
        name: row.querySelector(".device-name")?.textContent ?? null,
        os: row.querySelector(".device-os")?.textContent ?? null,
        detail: row.querySelector(".device-detail")?.textContent ?? null,
        buttons: [...row.querySelectorAll("button")].map((b) => [b.title, b.querySelector(".icon").dataset.icon]),
      })),
      primary: primary && {
        label: primary.textContent,
        style: primary.classList.contains("primary") ? "primary" : "secondary",
        icon: primary.querySelector(".icon").dataset.icon,
        disabled: primary.disabled,
      },
      autostart: $("autostart").getAttribute("aria-checked"),
      version: $("version").textContent,
      update: {
        hidden: $("updates").hidden,
        label: $("update-label").textContent,
        note: $("update-note").hidden ? null : $("update-note").textContent,
        inert: $("updates").classList.contains("inert"),
        pulse: $("update-icon").classList.contains("pulse"),
      },
    };
  });
}

test("the page loads with its policy, posts ready and shows the starting state", async () => {
  const page = await open({ keepReady: true });
  assert.deepEqual(await posted(page), [{ cmd: "ready" }]);
  const head = await page.evaluate(() => ({
    csp: document.querySelector('meta[http-equiv="Content-Security-Policy"]').content,
    title: document.title,
    lang: document.documentElement.lang,
    charset: document.characterSet,
  }));
  assert.deepEqual(head, {
    csp: "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:",
    title: "Veltrani GPS",
    lang: "en",
    charset: "UTF-8",
  });
  const s = await shown(page);
  assert.equal(s.title, "Starting…");
  assert.equal(s.detail, null);
  assert.equal(s.badge.icon, null);
  assert.deepEqual(s.rows, []);
  assert.equal(s.primary, null);
  assert.equal(s.autostart, "false");
  assert.equal(s.update.hidden, true);
  // The static rows carry their icons from the start.
  const icons = await page.evaluate(() =>
    ["autostart", "setup", "logs", "updates"].map((id) => document.querySelector("#" + id + " .icon").dataset.icon));
  assert.deepEqual(icons, ["power", "gear", "doc", "download"]);
  await screenshot(page, "panel-initial");
});

test("renders headline, rows and the primary action for each view", async () => {
  const page = await open();
  const cases = [
    {
      name: "one-spoofing",
      view: views.oneSpoofing,
      badge: { state: "spoofing", icon: "location-fill", pulse: false },
      title: "GPS active",
      detail: null,
      rows: [{ state: "spoofing", icon: "iphone", name: "Anna’s iPhone", os: "iOS 17.4", detail: "Manual location · USB" }],
      primary: { label: "Pause GPS syncing", style: "secondary", icon: "pause", disabled: false },
    },
    {
      name: "three-devices",
      view: views.threeDevices,
      badge: { state: "spoofing", icon: "location-fill", pulse: false },
      title: "GPS active",
      detail: "1 of 3 devices spoofing",
      rows: [
        { state: "spoofing", icon: "iphone", name: "alpha", os: "iOS 17.4",
          detail: "Morning loop · paused · 1.2 km of 5.0 km · Wi-Fi · default speed" },
        { state: "connected", icon: "ipad", name: "Beta iPad", os: "iOS 18.0", detail: "Connected · Wi-Fi" },
        { state: "paused", icon: "watch", name: "Carl’s Watch", os: null, detail: "Paused" },
      ],
      primary: { label: "Pause GPS syncing", style: "secondary", icon: "pause", disabled: false },
    },
    {
      name: "lost",
      view: views.lostConnection,
      badge: { state: "lost", icon: "location-slash", pulse: true },
      title: "Lost connection",
      detail: "Reconnecting…",
      rows: [{ state: "lost", icon: "iphone", name: "Anna’s iPhone", os: "iOS 17.4", detail: "Reconnecting to Anna’s iPhone…" }],
      primary: { label: "Pause GPS syncing", style: "secondary", icon: "pause", disabled: false },
    },
    {
      name: "starting",
      view: views.starting,
      badge: { state: "starting", icon: "waves", pulse: true },
      title: "Starting…",
      detail: "Starting the background engine",
      rows: [{ state: null, icon: "no-device", name: null, os: null, detail: null }],
      primary: { label: "Pause GPS syncing", style: "secondary", icon: "pause", disabled: true },
    },
    {
      // A supervisor that gave up offers the restart, even with every device paused.
      name: "gave-up",
      view: views.gaveUp,
      badge: { state: "stopped", icon: "warning", pulse: false },
      title: "Stopped",
      detail: "GPS syncing isn't running",
      rows: [{ state: "paused", icon: "iphone", name: "Anna’s iPhone", os: "iOS 17.4", detail: "Paused" }],
      primary: { label: "Restart GPS syncing", style: "primary", icon: "restart", disabled: false },
    },
    {
      name: "all-paused",
      view: views.allPaused,
      badge: { state: "paused", icon: "pause", pulse: false },
      title: "Paused",
      detail: "GPS syncing is off",
      rows: [
        { state: "paused", icon: "iphone", name: "Anna’s iPhone", os: "iOS 17.4", detail: "Paused" },
        { state: "paused", icon: "iphone", name: "Work phone", os: "iOS 17.4", detail: "Paused" },
      ],
      primary: { label: "Resume GPS syncing", style: "primary", icon: "play", disabled: false },
    },
    {
      // Every device paused while the headline is not: still the resume action.
      name: "paused-devices-connected-headline",
      view: { ...views.allPaused, state: "connected", title: "Connected" },
      badge: { state: "connected", icon: "location", pulse: false },
      title: "Connected",
      detail: "GPS syncing is off",
      rows: null,
      primary: { label: "Resume GPS syncing", style: "primary", icon: "play", disabled: false },
    },
    {
      name: "apple-tv-no-os",
      view: views.checking,
      badge: { state: "connected", icon: "location", pulse: false },
      title: "Connected",
      detail: null,
      rows: [{ state: "connected", icon: "device", name: "Anna’s iPhone", os: null, detail: "Unlock your iPhone" }],
      primary: { label: "Pause GPS syncing", style: "secondary", icon: "pause", disabled: false },
    },
  ];
  for (const c of cases) {
    await take(page);
    await render(page, c.view);
    const s = await shown(page);
    assert.deepEqual(s.badge, c.badge, c.name);
    assert.equal(s.title, c.title, c.name);
    assert.equal(s.detail, c.detail, c.name);
    if (c.rows) {
      assert.deepEqual(s.rows.map(({ state, icon, name, os, detail }) => ({ state, icon, name, os, detail })), c.rows, c.name);
    }
    assert.deepEqual(s.primary, c.primary, c.name);
    assert.equal(s.version, "v0.2.1", c.name);
    // Every render ends with exactly one height report.
    const messages = await take(page);
    assert.equal(messages.length, 1, c.name);
    assert.equal(messages[0].cmd, "height", c.name);
    await screenshot(page, "panel-" + c.name);
  }
  await render(page, views.starting);
  assert.deepEqual((await shown(page)).rows[0].text, "No devices connected");
});

test("each device row offers pause or resume and forget", async () => {
  const page = await open();
  await render(page, views.threeDevices);
  const rows = (await shown(page)).rows;
  assert.deepEqual(rows.map((r) => r.buttons), [
    [["Pause this device", "pause"], ["Forget this device", "forget"]],
    [["Pause this device", "pause"], ["Forget this device", "forget"]],
    [["Resume this device", "play"], ["Forget this device", "forget"]],
  ]);
  await take(page);
  await page.locator(".device").nth(0).locator("button").nth(0).click();
  await page.locator(".device").nth(2).locator("button").nth(0).click();
  await page.locator(".device").nth(1).locator("button").nth(1).click();
  assert.deepEqual(await take(page), [
    { cmd: "pause_device", udid: "A1", paused: true },
    { cmd: "pause_device", udid: "C3", paused: false },
    { cmd: "forget_device", udid: "B2", name: "Beta iPad" },
  ]);
});

test("the primary action posts what it shows and nothing when disabled", async () => {
  const page = await open();
  const cases = [
    [views.oneSpoofing, [{ cmd: "pause_all" }]],
    [views.allPaused, [{ cmd: "resume_all" }]],
    [views.gaveUp, [{ cmd: "restart" }]],
    [views.starting, []],
  ];
  for (const [v, expected] of cases) {
    await render(page, v);
    await take(page);
    await page.locator("#primary-slot button").click({ force: true });
    assert.deepEqual(await take(page), expected, v.title);
  }
});

test("the Open at Login switch asks for the opposite and moves only on the next render", async () => {
  const page = await open();
  await render(page, { ...views.oneSpoofing, autostart: true });
  await take(page);
  await page.click("#autostart");
  assert.deepEqual(await take(page), [{ cmd: "set_autostart", enabled: false }]);
  assert.equal((await shown(page)).autostart, "true");
  await render(page, { ...views.oneSpoofing, autostart: false });
  assert.equal((await shown(page)).autostart, "false");
  await take(page);
  await page.click("#autostart");
  assert.deepEqual(await take(page), [{ cmd: "set_autostart", enabled: true }]);
  // The state is announced, not only drawn.
  assert.equal(await page.getAttribute("#autostart", "role"), "switch");
});

test("the update row follows the view's row", async () => {
  const page = await open();
  const cases = [
    { update: { label: "Check for Updates…", note: null, command: "check_update", busy: false },
      shown: { hidden: false, label: "Check for Updates…", note: null, inert: false, pulse: false },
      click: [{ cmd: "check_update" }] },
    { update: { label: "Install and Restart", note: "v0.3.0 ready", command: "install_update", busy: false },
      shown: { hidden: false, label: "Install and Restart", note: "v0.3.0 ready", inert: false, pulse: false },
      click: [{ cmd: "install_update" }] },
    { update: { label: "Downloading update…", note: null, command: "", busy: true },
      shown: { hidden: false, label: "Downloading update…", note: null, inert: true, pulse: true },
      click: [] },
    { update: { label: "", note: "v9 available", command: "download_update", busy: true },
      shown: { hidden: true }, click: null },
    { update: undefined, shown: { hidden: true }, click: null },
  ];
  for (const c of cases) {
    const v = { ...views.oneSpoofing, update: c.update };
    if (c.update === undefined) delete v.update;
    await render(page, v);
    const s = (await shown(page)).update;
    if (c.shown.hidden) {
      assert.equal(s.hidden, true, JSON.stringify(c.update));
      continue;
    }
    assert.deepEqual(s, c.shown);
    await take(page);
    await page.click("#updates", { force: true });
    assert.deepEqual(await take(page), c.click, JSON.stringify(c.update));
  }
  await render(page, views.checking);
  await screenshot(page, "panel-update-busy");
});

test("menu rows, footer links and Escape post their commands", async () => {
  const page = await open();
  await render(page, views.oneSpoofing);
  await take(page);
  for (const id of ["#setup", "#logs", "#about", "#quit"]) await page.click(id);
  await page.keyboard.press("Escape");
  assert.deepEqual(await take(page), [
    { cmd: "setup" }, { cmd: "open_logs" }, { cmd: "about" }, { cmd: "quit" }, { cmd: "close" },
  ]);
});

test("view texts appear literally and load nothing", async () => {
  const page = await open();
  const hostile = '<img src="http://127.0.0.1:9/x.png" onerror="window.ipc.postMessage(\'x\')">';
  await render(page, views.view({
    title: hostile,
    detail: "<b>bold</b>",
    state: 'spoofing"><script>',
    devices: [views.device({ name: "<Anna's> & \"iPhone\"", detail: hostile, ios_version: "<17>", family: "<svg>" })],
    version: "<i>1</i>",
    update: { label: "<u>up</u>", note: "<s>n</s>", command: "check_update", busy: false },
  }));
  const s = await shown(page);
  assert.equal(s.title, hostile);
  assert.equal(s.detail, "<b>bold</b>");
  assert.equal(s.rows[0].name, "<Anna's> & \"iPhone\"");
  assert.equal(s.rows[0].detail, hostile);
  assert.equal(s.rows[0].os, "iOS <17>");
  assert.equal(s.rows[0].icon, "device");
  assert.equal(s.badge.icon, "waves");
  assert.equal(s.version, "v<i>1</i>");
  assert.equal(s.update.label, "<u>up</u>");
  assert.equal(await page.locator("img").count(), 1); // the brand mark only
  assert.equal(await page.locator("b, i, u, s, script:not(body > script)").count(), 0);
  const messages = await take(page);
  assert.deepEqual(messages.map((m) => m.cmd), ["height"]);
  await screenshot(page, "panel-markup-texts");
});

test("an unknown state keeps the text colour and no tint", async () => {
  const page = await open();
  await render(page, views.view({ state: "dancing", devices: [views.device({ state: "dancing" })] }));
  const colours = await page.evaluate(() => {
    const badge = getComputedStyle(document.getElementById("badge"));
    const rowIcon = getComputedStyle(document.querySelector(".device-icon"));
    const body = getComputedStyle(document.body);
    return { badge: badge.color, fill: badge.backgroundColor, row: rowIcon.color, text: body.color };
  });
  assert.equal(colours.badge, colours.text);
  assert.equal(colours.row, colours.text);
  assert.equal(colours.fill, "rgba(0, 0, 0, 0)");
});

test("the height report follows the content", async () => {
  const page = await open();
  await render(page, views.oneSpoofing);
  const one = (await take(page))[0].px;
  const many = views.view({
    ...views.threeDevices,
    devices: Array.from({ length: 6 }, (_, i) => views.device({ udid: "U" + i, name: "Phone " + i })),
  });
  await render(page, many);
  const six = (await take(page))[0].px;
  assert.ok(Number.isInteger(one) && Number.isInteger(six));
  assert.ok(six > one + 4 * 30, `${one} -> ${six}`);
  const measured = await page.evaluate(() => document.body.getBoundingClientRect().height);
  assert.equal(six, Math.ceil(measured));
  // No horizontal scrolling, however long a text is.
  await render(page, views.view({ devices: [views.device({ name: "x".repeat(300), detail: "y".repeat(400) })] }));
  const widths = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
  assert.ok(widths[0] <= widths[1], String(widths));
  await screenshot(page, "panel-long-texts");
});

test("dark and light schemes use their palettes", async () => {
  const read = (page) => page.evaluate(() => {
    const body = getComputedStyle(document.body);
    const primary = document.querySelector("#primary-slot button");
    return { page: body.backgroundColor, text: body.color, brand: getComputedStyle(primary).backgroundColor };
  });
  const light = await open({ colorScheme: "light" });
  await render(light, views.allPaused);
  assert.deepEqual(await read(light), { page: "rgb(252, 252, 251)", text: "rgb(26, 26, 31)", brand: "rgb(53, 51, 122)" });
  const dark = await open({ colorScheme: "dark" });
  await render(dark, views.allPaused);
  assert.deepEqual(await read(dark), { page: "rgb(32, 32, 36)", text: "rgb(242, 242, 245)", brand: "rgb(111, 108, 216)" });
  if (assetsDir) await dark.evaluate("window.setBrandMark(" + JSON.stringify(assetDataUrl("brand-mark.png", "image/png")) + ")");
  await render(dark, views.threeDevices);
  await screenshot(dark, "panel-dark");
});

test("pulses stop and the switch jumps under reduced motion", async () => {
  const read = (page) => page.evaluate(() => {
    const badge = getComputedStyle(document.querySelector("#badge .icon"));
    const knob = getComputedStyle(document.querySelector("#autostart .switch"), "::after");
    return { name: badge.animationName, duration: badge.animationDuration, knob: knob.transitionDuration };
  });
  const moving = await open();
  await render(moving, views.lostConnection);
  assert.deepEqual(await read(moving), { name: "pulse", duration: "1.6s", knob: "0.12s" });
  const still = await open({ reducedMotion: "reduce" });
  await render(still, views.lostConnection);
  const r = await read(still);
  assert.equal(r.name, "none");
  assert.equal(r.knob, "0s");
});

test("the brand mark shows once it is set", { skip: !assetsDir && "no built assets" }, async () => {
  const page = await open();
  const before = await page.evaluate(() => {
    const mark = document.getElementById("brand-mark");
    const box = mark.getBoundingClientRect();
    return { visible: getComputedStyle(mark).visibility, w: box.width, h: box.height };
  });
  assert.deepEqual(before, { visible: "hidden", w: 13, h: 13 });
  await page.evaluate("window.setBrandMark(" + JSON.stringify(assetDataUrl("brand-mark.png", "image/png")) + ")");
  await page.waitForFunction(() => document.getElementById("brand-mark").complete);
  const after = await page.evaluate(() => {
    const mark = document.getElementById("brand-mark");
    return { visible: getComputedStyle(mark).visibility, natural: mark.naturalWidth };
  });
  assert.deepEqual(after, { visible: "visible", natural: 1024 });
  await render(page, views.oneSpoofing);
  await screenshot(page, "panel-with-mark");
});
