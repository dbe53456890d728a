// The module page: runs marlunectl as root through the manager's JavaScript bridge (the global
// `ksu` of KernelSU's and APatch's WebView, and of the apps that give modules a page on Magisk)
// and shows its status, the most played songs as a bar chart, the last lines of the log and the
// idle pause as a switch. One command per refresh, none while the page is hidden; nothing is
// fetched from the network.
"use strict";

const FIXED_MODULE_DIR = "/data/adb/modules/marlune";
// A module's directory as the managers make it: /data/adb/modules/ID, ID as module.prop allows.
const MODULE_DIR = /^\/data\/adb\/modules\/[A-Za-z][A-Za-z0-9._-]+$/;
const CHART_SONGS = 10;
const REFRESH_MS = 10000;
const IDLE_PAUSE_MS = 1000;
const NO_BRIDGE =
  "This page needs the KernelSU or APatch manager, or on Magisk an app that gives modules a " +
  "page, such as KsuWebUIStandalone or WebUI X: their bridge runs the module's commands as " +
  "root. Here there is none: in a root shell, run su -c " + FIXED_MODULE_DIR + "/marlunectl status";

let nextCallback = 0;
let control = "";
let timer = null;
let refreshing = false;
let refreshAgain = false;
let switching = false;

// `text` as one word of a shell command, whatever it holds.
function quote(text) {
  return "'" + text.replace(/'/g, "'\\''") + "'";
}

// The module's directory from the bridge's moduleInfo() when it has one of the form of a module
// path, else the fixed one.
function moduleDirectory() {
  try {
    const directory = JSON.parse(ksu.moduleInfo()).moduleDir;
    if (typeof directory === "string" && MODULE_DIR.test(directory)) return directory;
  } catch (error) {
    // No moduleInfo() in this bridge, or no JSON from it.
  }
  return FIXED_MODULE_DIR;
}

// Runs `command` in the manager's root shell; resolves to {errno, stdout, stderr}.
function run(command) {
  return new Promise((resolve) => {
    const name = "marluneCallback" + nextCallback++;
    window[name] = (errno, stdout, stderr) => {
      delete window[name];
      resolve({ errno, stdout: stdout || "", stderr: stderr || "" });
    };
    ksu.exec(command, "{}", name);
  });
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// What a failed command said, in one piece.
function failure(what, result) {
  const said = (result.stderr || result.stdout).trim();
  return what + " ended with status " + result.errno + (said ? ": " + said : "");
}

// The sections of `marlunectl overview`: status lines, `--plays--`, the plays line, `--log--`,
// the log. The log comes last, so the markers are the first such lines; null without them.
function overviewSections(text) {
  const lines = text.split("\n");
  const plays = lines.indexOf("--plays--");
  const log = plays < 0 ? -1 : lines.indexOf("--log--", plays + 1);
  if (log < 0) return null;
  return {
    status: lines.slice(0, plays),
    plays: lines.slice(plays + 1, log).join("\n"),
    log: lines.slice(log + 1).join("\n"),
  };
}

// "Label: value" lines as a definition list; returns the values by label.
function showStatus(lines) {
  const list = document.getElementById("status");
  const values = new Map();
  list.replaceChildren();
  for (const line of lines) {
    const colon = line.indexOf(": ");
    if (colon < 0) continue;
    const label = line.slice(0, colon);
    const value = line.slice(colon + 2);
    if (!values.has(label)) values.set(label, value);
    list.append(element("dt", "", label), element("dd", "", value));
  }
  return values;
}

// The plays line: the JSON list of `marlunectl plays --json` (most played first) as bars scaled
// to the first, or the reason marlune-plays gave none.
function showPlays(text) {
  const chart = document.getElementById("chart");
  const empty = document.getElementById("plays-empty");
  chart.replaceChildren();
  let tallies = null;
  try {
    tallies = JSON.parse(text);
  } catch (error) {
    // Not a list: the line is the reason.
  }
  if (!Array.isArray(tallies)) {
    empty.textContent = text.trim() || "marlune-plays gave no list.";
    empty.hidden = false;
    return;
  }
  empty.textContent = "No plays recorded yet.";
  empty.hidden = tallies.length > 0;
  const most = tallies.length > 0 ? Number(tallies[0].plays) || 1 : 1;
  for (const tally of tallies.slice(0, CHART_SONGS)) {
    const plays = Number(tally.plays) || 0;
    const name = typeof tally.name === "string" ? tally.name : "(a name that is not text)";
    const item = element("li");
    item.title = name;
    const bar = element("span", "bar");
    bar.dataset.plays = String(plays);
    bar.style.width = (70 * plays) / most + "%";
    const track = element("span", "track");
    track.append(bar, element("span", "plays", String(plays)));
    item.append(element("span", "song", name), track);
    chart.append(item);
  }
}

// The switch as the `Idle pause:` status line tells it ("off" or "N ms"); left alone while a
// change of it runs, whose outcome the status does not tell yet.
function showIdlePause(value) {
  if (switching) return;
  const input = document.getElementById("idle-pause");
  const state = document.getElementById("idle-pause-state");
  const known = value === "off" || /^[0-9]+ ms$/.test(value || "");
  input.disabled = !known;
  input.checked = known && value !== "off";
  state.textContent = "Idle pause: " + (known ? value : "not told by this marlunectl");
}

function showOverview(result) {
  const message = document.getElementById("message");
  const sections = overviewSections(result.stdout);
  if (sections === null) {
    message.textContent = failure("marlunectl overview", result);
    message.hidden = false;
    return;
  }
  message.hidden = true;
  const status = showStatus(sections.status);
  showIdlePause(status.get("Idle pause"));
  showPlays(sections.plays);
  document.getElementById("log").textContent = sections.log;
}

// One refresh at a time: one asked for while another runs follows it. The next is timed from
// the end of the last, and none is timed while the page is hidden.
async function refresh() {
  if (refreshing) {
    refreshAgain = true;
    return;
  }
  refreshing = true;
  clearTimeout(timer);
  timer = null;
  do {
    refreshAgain = false;
    showOverview(await run(control + " overview"));
  } while (refreshAgain);
  refreshing = false;
  if (!document.hidden) timer = setTimeout(refresh, REFRESH_MS);
}

function visibilityChanged() {
  if (document.hidden) {
    clearTimeout(timer);
    timer = null;
  } else {
    refresh();
  }
}

// Sets the idle pause as the switch now stands; marlunectl restarts the service to apply it.
async function switchIdlePause() {
  const input = document.getElementById("idle-pause");
  const failed = document.getElementById("idle-pause-failure");
  const on = input.checked;
  switching = true;
  input.disabled = true;
  failed.hidden = true;
  document.getElementById("idle-pause-state").textContent =
    "Restarting the service with the idle pause " + (on ? "on" : "off") + "...";
  const result = await run(control + " set idle-pause " + (on ? IDLE_PAUSE_MS : "off"));
  switching = false;
  input.disabled = false;
  if (result.errno !== 0) {
    input.checked = !on;
    failed.textContent = failure("marlunectl set idle-pause", result);
    failed.hidden = false;
  }
  refresh();
}

function start() {
  const content = document.getElementById("content");
  const message = document.getElementById("message");
  if (typeof ksu === "undefined" || typeof ksu.exec !== "function") {
    message.textContent = NO_BRIDGE;
    message.hidden = false;
    document.getElementById("refresh").hidden = true;
    return;
  }
  control = quote(moduleDirectory() + "/marlunectl");
  content.hidden = false;
  document.getElementById("refresh").addEventListener("click", refresh);
  document.getElementById("idle-pause").addEventListener("change", switchIdlePause);
  document.addEventListener("visibilitychange", visibilityChanged);
  if (!document.hidden) refresh();
}

start();
