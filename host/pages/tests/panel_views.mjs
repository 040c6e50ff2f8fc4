// Panel view documents as the tray composes them: every key present, absent
// values as null, keys in the tray's order.
const INACTIVE_UPDATE = { label: "", note: null, command: null, busy: false };

export function view(overrides = {}) {
  return {
    title: "Looking for your devices…",
    detail: "Connect an iPhone or iPad",
    state: "searching",
    pulse: true,
    devices: [],
    can_restart: false,
    autostart: false,
    version: "0.2.1",
    update: INACTIVE_UPDATE,
    ...overrides,
  };
}

export function device(overrides = {}) {
  return {
    udid: "00008110-001A2B3C4D5E6F70",
    name: "Anna’s iPhone",
    ios_version: "17.4",
    detail: "Manual location · USB",
    state: "spoofing",
    family: "iphone",
    paused: false,
    ...overrides,
  };
}

export const oneSpoofing = view({
  title: "GPS active",
  detail: null,
  state: "spoofing",
  pulse: false,
  devices: [device()],
  update: { label: "Check for Updates…", note: "Up to date", command: "check_update", busy: false },
});

export const threeDevices = view({
  title: "GPS active",
  detail: "1 of 3 devices spoofing",
  state: "spoofing",
  pulse: false,
  autostart: true,
  devices: [
    device({ udid: "A1", name: "alpha", detail: "Morning loop · paused · 1.2 km of 5.0 km · Wi-Fi · default speed" }),
    device({ udid: "B2", name: "Beta iPad", family: "ipad", ios_version: "18.0", state: "connected", detail: "Connected · Wi-Fi" }),
    device({ udid: "C3", name: "Carl’s Watch", family: "watch", ios_version: null, state: "paused", paused: true, detail: "Paused" }),
  ],
  update: { label: "Download", note: "v0.3.0 available", command: "download_update", busy: false },
});

export const lostConnection = view({
  title: "Lost connection",
  detail: "Reconnecting…",
  state: "lost",
  pulse: true,
  devices: [device({ state: "lost", detail: "Reconnecting to Anna’s iPhone…" })],
});

export const starting = view({ title: "Starting…", detail: "Starting the background engine", state: "starting" });

export const gaveUp = view({
  title: "Stopped",
  detail: "GPS syncing isn't running",
  state: "stopped",
  pulse: false,
  can_restart: true,
  devices: [device({ state: "paused", paused: true, detail: "Paused" })],
});

export const allPaused = view({
  title: "Paused",
  detail: "GPS syncing is off",
  state: "paused",
  pulse: false,
  devices: [
    device({ udid: "A1", state: "paused", paused: true, detail: "Paused" }),
    device({ udid: "B2", name: "Work phone", state: "paused", paused: true, detail: "Paused" }),
  ],
});

export const checking = view({
  title: "Connected",
  detail: null,
  state: "connected",
  pulse: false,
  devices: [device({ state: "connected", detail: "Unlock your iPhone", family: "apple-tv", ios_version: null })],
  update: { label: "Checking for updates…", note: null, command: null, busy: true },
});
