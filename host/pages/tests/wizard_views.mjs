// Wizard view documents as the tray composes them for each stage: keys in
// the tray's order, optional keys left out.
const MILESTONES = ["Connect", "Trust", "Developer Mode", "Image", "Prepare"];

export function milestones(current) {
  const at = current === null ? MILESTONES.length : MILESTONES.indexOf(current);
  return MILESTONES.map((label, i) => ({ label, done: i < at, current: i === at }));
}

function standard(stage, current, content) {
  return {
    stage,
    layout: "standard",
    hero: { kind: "glyph", icon: "gear" },
    buttons: [],
    milestones: milestones(current),
    step_completed: false,
    show_location_hint: false,
    ...content,
  };
}

export const welcome = {
  stage: "welcome",
  layout: "welcome",
  hero: { kind: "app-icon", size: 176 },
  title: "Welcome to Veltrani GPS",
  subtitle: "Let’s get your iPhone set up — it only takes a few minutes.",
  buttons: [{ label: "Get Started", command: "acknowledge_welcome", style: "primary" }],
  milestones: [],
  step_completed: false,
  show_location_hint: false,
};

export const connect = (extra = {}) => standard("connect", "Connect", {
  hero: { kind: "glyph", icon: "iphone" },
  title: "Connect your iPhone",
  subtitle: "Plug it into this PC with a cable, unlock it, and tap Trust if it asks.",
  body: "Already plugged in? Look at your iPhone and tap Trust — until you do, it stays invisible to this PC. No prompt? Some cables only charge, so try another cable or USB port.",
  chip: { waiting: "Waiting…", success: "iPhone connected" },
  image_rail: "You’ll also need Apple’s developer image — we’ll walk you through it at the end.",
  ...extra,
});

export const serviceMissing = standard("connect", "Connect", {
  hero: { kind: "glyph", icon: "warning" },
  title: "One thing to install first",
  subtitle: "Windows talks to iPhones through Apple’s device service. It isn’t here yet, so nothing on this PC can see your iPhone.",
  body: "One-time step, and we’ll pick up the moment it finishes. If we still can’t see your iPhone afterwards, restarting Windows settles it.",
  steps: [{
    text: "Install Apple’s device service. We can run it for you — Windows will ask for permission first, because it installs for every user on this PC.",
    code: "winget install --id Apple.AppleMobileDeviceSupport -e",
  }],
  chip: { waiting: "Waiting for Apple’s device service…", success: "Apple’s device service found" },
  buttons: [{ label: "Install it for me", command: "install_device_service", style: "primary" }],
});

export const trust = (extra = {}) => standard("trust", "Trust", {
  hero: { kind: "glyph", icon: "shield" },
  title: "Trust this computer",
  subtitle: "On your iPhone, tap Trust and enter your passcode.",
  body: "No prompt? Keep the phone unlocked, then unplug and replug the cable.",
  chip: { waiting: "Waiting…", success: "Trusted" },
  ...extra,
});

export const developerMode = (checked = false) => standard("developer_mode", "Developer Mode", {
  hero: { kind: "glyph", icon: "hammer" },
  title: "Enable Developer Mode",
  subtitle: "On your iPhone: Settings ▸ Privacy & Security ▸ Developer Mode, then restart.",
  body: "It only appears after your iPhone has connected to this PC once. Turning it on restarts the phone.",
  chip: { waiting: "Waiting for Developer Mode…", success: "Developer Mode on" },
  attest: { label: "I’ve turned on Developer Mode", command: "attest_developer_mode", checked },
});

export const pairingError = standard("pairing", "Prepare", {
  hero: { kind: "glyph", icon: "warning" },
  title: "Let’s try that again",
  buttons: [{ label: "Try again", command: "retry", style: "primary" }],
  error: "bootstrap failed: the device closed the connection",
});

const acquireSteps = [
  { text: "Open Apple’s download page and sign in with your normal Apple Account. The site promotes the paid Developer Program, but Xcode downloads don’t need it — and if it asks you to register as a developer, that’s free too." },
  { text: "Find the newest Xcode and download its .xip file. Newest is always safe — you don’t need to match your iOS version, and anything older than Xcode 16 won’t work.", code: "Xcode_26.x_Universal.xip" },
  { text: "It’s around 2.8 GB, so give it time. When it finishes, come back and choose it below." },
];

export const acquireImage = (extra = {}) => standard("acquire_image", "Image", {
  hero: { kind: "glyph", icon: "box" },
  title: "One last file",
  subtitle: "Your iPhone needs Apple’s developer image — just once.",
  body: "Apple ships it only inside Xcode, and only Apple can hand it out. Download that file once and we’ll pull out the 23 MB your iPhone needs — then you can delete the download and never think about this again.",
  steps: acquireSteps,
  attest: { label: "My iPhone is already prepared", command: "attest_image", checked: false },
  buttons: [
    { label: "Choose your Xcode download…", command: "choose_xcode_archive", style: "primary" },
    { label: "Open Apple’s download page", url: "https://developer.example.com/download/all/", style: "link" },
    { label: "I already have the image…", command: "choose_image_folder", style: "secondary" },
  ],
  ...extra,
});

// During an import: progress instead of the steps, buttons, box and error.
export const importing = (() => {
  const v = acquireImage({
    progress: {
      message: "Looking inside Xcode… this is the slow part",
      note: "This usually takes a minute or two — Xcode is a big file. You can leave this open.",
    },
  });
  delete v.steps;
  delete v.attest;
  v.buttons = [];
  return v;
})();

export const preparing = (extra = {}) => standard("preparing", "Prepare", {
  title: "Finishing setup",
  chip: { waiting: "Checking your iPhone…", success: "Ready to move your GPS" },
  ...extra,
});

export const preparingError = standard("preparing", "Prepare", {
  hero: { kind: "glyph", icon: "warning" },
  title: "Let’s try that again",
  body: "Keep your iPhone unlocked and connected, and check you’re online — installing the developer image has to reach Apple to sign it for your iPhone.",
  buttons: [
    { label: "Try again", command: "retry", style: "primary" },
    { label: "Continue anyway", command: "skip_image_step", style: "secondary" },
  ],
  error: "verify failed: the developer image could not be mounted (the signing server did not answer)",
});

export const done = (autostart = false) => standard("done", null, {
  hero: { kind: "app-icon", size: 84 },
  title: "You’re all set!",
  subtitle: "We confirmed this PC can move your iPhone’s GPS.",
  body: "Pick your location in the Veltrani app on your iPhone, and this keeps your iPhone in sync. If the app isn’t there yet, install it and open it once.",
  autostart: { label: "Start Veltrani GPS when I sign in", command: "set_autostart", checked: autostart },
  buttons: [{ label: "Done", command: "finish", style: "primary" }],
  show_location_hint: true,
});

// The longest texts each stage can carry, for the fit checks.
export const RAIL = "You’ll also need Apple’s developer image — we’ll walk you through it at the end.";
export const LOST_CONTACT = "We’ve lost contact with your iPhone. Reconnect it — a cable is the most reliable — and setup will carry on by itself.";
export const INSTALLER_FAILED = "Couldn’t start the installer (The system cannot find the file specified. (os error 2)). Open PowerShell and run: winget install --id Apple.AppleMobileDeviceSupport -e";

export const pairing = (extra = {}) => standard("pairing", "Prepare", {
  title: "Finishing setup",
  body: "Keep your iPhone unlocked and connected while this runs.",
  chip: { waiting: "Pairing with your iPhone…", success: "Paired" },
  ...extra,
});

export const doneUnverified = (autostart = false) => ({
  ...done(autostart),
  title: "Looks ready!",
  subtitle: "We couldn’t confirm we can move your iPhone’s GPS — if it doesn’t move, come back to setup and run the check again.",
});
