// The module page: runs marlunectl as root through the manager's JavaScript bridge (the global
// `ksu` of KernelSU's and APatch's WebView) and shows its status, the most played songs as a
// bar chart and the last lines of the log. Nothing is fetched from the network.
"use strict";

const CONTROL = "/data/adb/modules/marlune/marlunectl";
const CHART_SONGS = 10;
const LOG_LINES = 30;
const REFRESH_MS = 10000;
const NO_BRIDGE =
  "This page needs the KernelSU or APatch manager, whose bridge runs the module's commands as " +
  "root. Here there is none: in a root shell, run su -c " + CONTROL + " status";

let nextCallback = 0;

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

// "Label: value" lines of `marlunectl status` as a definition list.
function showStatus(text) {
  const list = document.getElementById("status");
  list.replaceChildren();
  for (const line of text.split("\n")) {
    const colon = line.indexOf(": ");
    if (colon < 0) continue;
    list.append(element("dt", "", line.slice(0, colon)), element("dd", "", line.slice(colon + 2)));
  }
}

// The JSON of `marlunectl plays --json` (most played first) as bars scaled to the first.
function showPlays(result) {
  const chart = document.getElementById("chart");
  const empty = document.getElementById("plays-empty");
  chart.replaceChildren();
  let tallies = [];
  if (result.errno === 0) {
    try {
      tallies = JSON.parse(result.stdout);
    } catch (error) {
      result = { errno: 1, stderr: "marlune-plays gave no list: " + error.message };
    }
  }
  empty.hidden = result.errno === 0 && tallies.length > 0;
  empty.textContent = result.errno === 0 ? "No plays recorded yet." : result.stderr.trim();
  const most = tallies.length > 0 ? tallies[0].plays : 1;
  for (const tally of tallies.slice(0, CHART_SONGS)) {
    const name = tally.name === null ? "(a name that is not text)" : tally.name;
    const item = element("li");
    item.title = name;
    const bar = element("span", "bar");
    bar.dataset.plays = String(tally.plays);
    bar.style.width = (70 * tally.plays) / most + "%";
    const track = element("span", "track");
    track.append(bar, element("span", "plays", String(tally.plays)));
    item.append(element("span", "song", name), track);
    chart.append(item);
  }
}

async function refresh() {
  const [status, plays, log] = await Promise.all([
    run(CONTROL + " status"),
    run(CONTROL + " plays --json"),
    run(CONTROL + " log " + LOG_LINES),
  ]);
  showStatus(status.errno === 0 ? status.stdout : "Service: " + status.stderr);
  showPlays(plays);
  document.getElementById("log").textContent = log.stdout || log.stderr;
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
  content.hidden = false;
  document.getElementById("refresh").addEventListener("click", refresh);
  refresh();
  setInterval(refresh, REFRESH_MS);
}

start();
