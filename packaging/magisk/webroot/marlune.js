// The module page: runs marlunectl as root through the manager's JavaScript bridge (the global
// `ksu` of KernelSU's and APatch's WebView, and of the apps that give modules a page on Magisk)
// and shows its status, a box with the next step for each thing missing or failing, the most
// played songs as a bar chart, the last lines of the log and the idle pause as a switch. One
// command per refresh, none while the page is hidden; nothing is fetched from the network, and
// every text marlunectl gives is shown as text.
"use strict";

const FIXED_MODULE_DIR = "/data/adb/modules/marlune";
// The working directory the service makes at its first start, where its files go before then.
const FIRST_WORKING_DIR = "/sdcard/marlune";
// A module's directory as the managers make it: /data/adb/modules/ID, ID as module.prop allows.
const MODULE_DIR = /^\/data\/adb\/modules\/[A-Za-z][A-Za-z0-9._-]+$/;
const CHART_SONGS = 10;
const REFRESH_MS = 10000;
const IDLE_PAUSE_MS = 1000;
const NO_BRIDGE =
  "This page needs the KernelSU or APatch manager, or on Magisk an app that gives modules a " +
  "page, such as KsuWebUIStandalone or WebUI X: their bridge runs the module's commands as " +
  "root. Here there is none. The same status, in a root shell:";
// What marlune-plays says when there is no count yet, as opposed to a failure to read one.
const NO_PLAYS_YET = /\bno plays recorded yet\b/i;

let nextCallback = 0;
let moduleDir = FIXED_MODULE_DIR;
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

// A date and time, which a line never breaks at its hyphens.
const DATE_TIME = /\d{4}-\d\d-\d\d(?: \d\d:\d\d(?::\d\d)?)?/g;

// `text` as text nodes, each date and time in it kept on one line.
function withTimes(text) {
  const parts = [];
  let from = 0;
  for (const found of text.matchAll(DATE_TIME)) {
    parts.push(text.slice(from, found.index), element("span", "time", found[0]));
    from = found.index + found[0].length;
  }
  parts.push(text.slice(from));
  return parts;
}

function code(text) {
  return element("code", "", text);
}

// A command or a path on a line of its own.
function line(text) {
  return element("code", "line", text);
}

// A box with a title over its paragraphs, each a list of strings, taken as text, and elements.
function box(kind, title, paragraphs) {
  const node = element("div", "notice " + kind);
  node.append(element("strong", "", title));
  for (const parts of paragraphs) {
    const paragraph = element("p");
    for (const part of parts) {
      paragraph.append(...(typeof part === "string" ? withTimes(part) : [part]));
    }
    node.append(paragraph);
  }
  return node;
}

// A command of the module's control script as root, to run in a root shell.
function rootCommand(words) {
  return "su -c " + quote(moduleDir + "/marlunectl " + words);
}

// HH:MM:SS of the phone's clock.
function clock(date) {
  return [date.getHours(), date.getMinutes(), date.getSeconds()]
    .map((part) => String(part).padStart(2, "0"))
    .join(":");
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

// "Label: value" lines as a definition list; returns the values by label and each value's
// element.
function showStatus(lines) {
  const list = document.getElementById("status");
  const values = new Map();
  const shown = new Map();
  list.replaceChildren();
  for (const line of lines) {
    const colon = line.indexOf(": ");
    if (colon < 0) continue;
    const label = line.slice(0, colon);
    const value = line.slice(colon + 2);
    const shownValue = element("dd");
    shownValue.append(...withTimes(value));
    if (!values.has(label)) {
      values.set(label, value);
      shown.set(label, shownValue);
    }
    const row = element("div");
    row.append(element("dt", "", label), shownValue);
    list.append(row);
  }
  return { values, shown };
}

// Where the files a box names go: the working directory, or before the first start the one it
// makes, with the step that makes it by hand.
function workingDirectory(status) {
  const directory = status.get("Working directory") || "";
  if (directory.startsWith("/")) return { path: directory, makeIt: [] };
  return {
    path: FIRST_WORKING_DIR,
    makeIt: [["The folder is made at the service's first start; to fill it before, make it:",
      line("adb shell mkdir -p " + FIRST_WORKING_DIR)]],
  };
}

function keyNotice(status) {
  if (status.get("key.txt") !== "missing") return null;
  const directory = workingDirectory(status);
  return ["error", "key.txt is missing", [
    ["The service ends at each start without its key, and nothing is reported."],
    ["Put the line that ", code("marlune-server user add NAME"), " printed into",
      line(directory.path + "/key.txt"), "for example from a computer:",
      line("adb push key.txt " + directory.path + "/"), "The next start takes it by itself."],
    ...directory.makeIt]];
}

function serverNotice(status) {
  const value = status.get("server.txt") || "";
  const refused = /^refused \((.*)\): /.exec(value);
  if (value !== "missing" && !refused) return null;
  const directory = workingDirectory(status);
  return ["warning", "server.txt is " + (refused ? "refused" : "missing") + ": reports are off", [
    [refused ? capitalized(refused[1]) + ", and marlune reads only a regular file: plays are " +
      "counted but sent nowhere." : "Plays are counted but sent nowhere."],
    ["server.txt holds one line, the status server's address with no / at the end, such as",
      line("https://status.example.org"), "Put it into", line(directory.path + "/server.txt"),
      "then restart the service:", line(rootCommand("restart"))],
    ...directory.makeIt]];
}

// music.db missing: where it comes from when a song first plays (a host built in, or the status
// server, named by its host when it has a plain one), or why none comes and where to copy one.
function catalogueNotice(status) {
  const value = status.get("music.db") || "";
  if (!value.startsWith("missing")) return null;
  const download =
    /^missing: downloaded from (your status server)?(?: ?(\S+))? when a song first plays$/.exec(value);
  if (download) {
    const [, server, host] = download;
    const source = !server ? [code(host)] : host ? [server + ", ", code(host), ","] : [server];
    return ["info", "music.db is not here yet", [
      ["The catalogue is downloaded from ", ...source, " when a song first plays; " +
        "until then no song is counted."],
      ["To download it now:", line(rootCommand("catalogue refresh"))]]];
  }
  const copy = /^missing: (.+); copy one to (.+)$/.exec(value);
  if (!copy) return ["warning", "music.db is missing", [[sentence(value)]]];
  return ["warning", "music.db is missing", [
    ["No song is counted without the catalogue, and " + copy[1] + "."],
    ["Copy one to", line(copy[2]), "for example from a computer:",
      line("adb push music.db " + copy[2]), "then restart the service:",
      line(rootCommand("restart"))]]];
}

function capitalized(text) {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// `text` as a sentence of its own.
function sentence(text) {
  return capitalized(text) + (/[.!?]$/.test(text) ? "" : ".");
}

function serviceNotice(status) {
  const value = status.get("Service") || "";
  const failing =
    /^failing: ended with status (\S+?)(?: \((.*)\))?; next start at (.+)$/.exec(value);
  if (failing) {
    return ["error", "The service is failing", [
      ["It ended with status " + failing[1] + (failing[2] ? " (" + failing[2] + ")" : "") +
        ". The module starts it again at " + failing[3] + "."],
      ["The log below tells more."]]];
  }
  if (value.startsWith("failing")) return ["error", "The service is failing", [[sentence(value)]]];
  if (value === "stopped") {
    return ["warning", "The service is stopped", [["Start it:", line(rootCommand("start"))]]];
  }
  const stopped = /^stopped: (.+)$/.exec(value);
  if (stopped) return ["info", "The service is stopped", [[sentence(stopped[1])]]];
  return null;
}

function logNotice(status) {
  const value = status.get("Log") || "";
  if (!value.startsWith("refused")) return null;
  const refused = /^refused \((.*)\): nothing is written to (.+)$/.exec(value);
  if (!refused) return ["warning", "The log is refused", [[sentence(value)]]];
  return ["warning", "The log is refused", [
    [capitalized(refused[1]) + ", and the module writes only a regular file: nothing is written to",
      line(refused[2])],
    ["Move it away; the service's next start makes a new log."]]];
}

// Each status line that may call for a box, and the rule that makes it.
const NOTICES = [
  ["Service", serviceNotice],
  ["key.txt", keyNotice],
  ["server.txt", serverNotice],
  ["music.db", catalogueNotice],
  ["Log", logNotice],
];

// A box for each thing missing or failing, its status value marked as the box is.
function showNotices(status) {
  const boxes = [];
  for (const [label, rule] of NOTICES) {
    const notice = rule(status.values);
    if (notice === null) continue;
    const [kind, title, parts] = notice;
    boxes.push(box(kind, title, parts));
    status.shown.get(label).className = kind;
  }
  document.getElementById("notices").replaceChildren(...boxes);
}

// The service's state in a word beside the title.
function showState(service) {
  const state = document.getElementById("state");
  const word = /^(running|starting|failing|stopped)\b/.exec(service || "");
  state.hidden = word === null;
  if (word === null) return;
  state.className = "state " + word[1];
  state.textContent = capitalized(word[1]);
}

function playsOf(tally) {
  return Number(tally && tally.plays) || 0;
}

// A song of the chart: its whole name, over a bar scaled to `most` with its plays beside it.
function tallyItem(tally, most) {
  const plays = playsOf(tally);
  const name = tally && typeof tally.name === "string" ? tally.name : "(a name that is not text)";
  const bar = element("span", "bar");
  bar.dataset.plays = String(plays);
  bar.style.width = (100 * plays) / most + "%";
  const lane = element("span", "lane");
  lane.append(bar);
  const item = element("li");
  item.append(element("span", "song", name), lane, element("span", "plays", String(plays)));
  return item;
}

function showPlaysNote(text, failed) {
  const note = document.getElementById("plays-empty");
  note.textContent = text;
  note.className = failed ? "failure" : "quiet";
  note.hidden = false;
}

// The plays line: the JSON list of `marlunectl plays --json` (most played first) as the top ten
// and, folded under "and N more", the rest, every bar scaled to the most played; or "No plays
// yet"; or the reason marlune-plays gave none, as a failure.
function showPlays(text) {
  const chart = document.getElementById("chart");
  const more = document.getElementById("more");
  const rest = document.getElementById("more-chart");
  chart.replaceChildren();
  rest.replaceChildren();
  more.hidden = true;
  let tallies = null;
  try {
    tallies = JSON.parse(text);
  } catch (error) {
    // Not a list: the line is the reason.
  }
  if (!Array.isArray(tallies) && !NO_PLAYS_YET.test(text)) {
    showPlaysNote(text.trim() || "marlune-plays gave no list.", true);
    return;
  }
  if (!Array.isArray(tallies) || tallies.length === 0) {
    showPlaysNote("No plays yet. A song of the catalogue shows here once the service has " +
      "counted it.", false);
    return;
  }
  document.getElementById("plays-empty").hidden = true;
  const most = tallies.reduce((largest, tally) => Math.max(largest, playsOf(tally)), 1);
  // Every number as wide as the largest, so that all bars share one length for the most played.
  for (const list of [chart, rest]) list.style.setProperty("--digits", String(String(most).length));
  chart.append(...tallies.slice(0, CHART_SONGS).map((tally) => tallyItem(tally, most)));
  const others = tallies.slice(CHART_SONGS);
  rest.append(...others.map((tally) => tallyItem(tally, most)));
  document.getElementById("more-summary").textContent = "and " + others.length + " more";
  more.hidden = others.length === 0;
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

// A refresh's outcome: the overview shown and its time noted, or, when it gave none, why
// beside the time of the last one that did, with what that one showed left in place.
function showOverview(result) {
  const message = document.getElementById("message");
  const failed = document.getElementById("refresh-failed");
  const sections = overviewSections(result.stdout);
  if (sections === null) {
    message.replaceChildren(element("strong", "", "Cannot read the status"),
      element("p", "", failure("marlunectl overview", result)));
    message.hidden = false;
    failed.textContent = "Refresh failed at " + clock(new Date());
    failed.hidden = false;
    return;
  }
  message.hidden = true;
  failed.hidden = true;
  document.getElementById("updated").textContent = "Updated " + clock(new Date());
  const status = showStatus(sections.status);
  showState(status.values.get("Service"));
  showNotices(status);
  showIdlePause(status.values.get("Idle pause"));
  showPlays(sections.plays);
  document.getElementById("log").replaceChildren(...withTimes(sections.log));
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
    message.className = "notice info";
    message.replaceChildren(element("strong", "", "No bridge to the module"),
      element("p", "", NO_BRIDGE));
    message.lastChild.append(line(rootCommand("status")));
    message.hidden = false;
    document.getElementById("refresh").hidden = true;
    document.querySelector(".refreshed").hidden = true;
    return;
  }
  moduleDir = moduleDirectory();
  control = quote(moduleDir + "/marlunectl");
  content.hidden = false;
  document.getElementById("refresh").addEventListener("click", refresh);
  document.getElementById("idle-pause").addEventListener("change", switchIdlePause);
  document.addEventListener("visibilitychange", visibilityChanged);
  if (!document.hidden) refresh();
}

start();
