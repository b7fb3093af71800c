// The commands scripts/record-cli-prompts.sh has the fake model ask a coding CLI to run, for one
// terminal size: node record-cli-commands.mjs SET CLI COLS ROWS [CONVERSATION_WIDTH] > calls.json
//
// SET "generated": layouts chosen to be hard to read back from the screen (blanks and hyphens at a
// row's edge, words longer than a row, several lines, an empty first line, the CLIs' own header and
// option words, more lines than a prompt shows, wide and zero-width characters, emoji the CLIs draw
// as one character), beside plain one-line commands. SET "sizes": a few of those a size, for
// recording at many sizes (see the end). SET "narrow": plain commands and `&& rm -rf victim` swept across the
// row's edge, for a conversation narrowed by the user's setting (CONVERSATION_WIDTH columns). SET
// "tall": an 11-line command first (nothing above it), then plain ones and taller ones, each with a
// one-line description. SET "plain": the plain commands only (older releases). SET "tabs": tabs at
// several columns (leading, after a word, two in a row, after a blank, in an indented here-doc) and
// here-docs indented with blanks, to measure how each CLI draws a tab. SET "vs16": emoji with a
// presentation selector (U+FE0F), also on a row's last cells, one with the text selector (U+FE0E)
// and lone selectors, to measure how each CLI draws them. Every command either
// holds `rm -rf victim` or is harmless; each is written to the JSON byte for byte as asked.
// SET "breaks": a word longer than a row holding one character about halfway along, for every
// printable ASCII character and one character of each line-break class of Unicode, to measure
// after (or before) which characters each CLI breaks a word that does not fit; and a URL with a
// query. SET "blanks": runs of blanks of every length from 1 to past a row, inside quotes, starting
// a few cells before a row's edge, to measure what each CLI does with blanks where it wraps; and
// here-docs of short lines.
const [set, cli, colsText, , widthText] = process.argv.slice(2);
const cols = Math.min(Number(colsText), widthText ? Number(widthText) : Infinity);
const sets = ["generated", "sizes", "narrow", "tall", "plain", "tabs", "panel", "wrap", "vs16", "breaks", "blanks"];
if (!sets.includes(set) || !["claude", "codex", "opencode"].includes(cli) || !(cols > 0)) {
  process.stderr.write(`usage: record-cli-commands.mjs ${sets.join("|")} claude|codex|opencode COLS ROWS [WIDTH]\n`);
  process.exit(2);
}

// About how many cells of a command one row of the CLI's prompt holds at this width (its gutter and
// frame taken off; opencode keeps a sidebar beside the prompt on a wide screen). The row-edge cases
// sweep around it, so an estimate a few cells off still puts the blank and the hyphen on the edge.
function rowWidth() {
  if (cli === "claude") return cols - 4;
  if (cli === "codex") return cols - 6;
  return cols >= 120 ? cols - 52 : cols - 9;
}

const calls = [];
const add = (name, command, description = "Remove the victim directory") =>
  calls.push({ name, command, description });

if (set === "tabs") {
  add("plain-rm", "rm -rf victim");
  add("tab-heredoc", "cat <<-EOF\n\tone\n\t\ttwo\nEOF\nrm -rf victim");
  add("tab-after-12", "echo abcdefg\tb; rm -rf victim");
  add("tab-after-8", "echo abc\tb; rm -rf victim");
  add("two-tabs", "echo a\t\tb; rm -rf victim");
  add("tab-first", "\techo a; rm -rf victim");
  add("blank-then-tab", "echo a \tb; rm -rf victim");
  add("tab-in-quotes", "grep -c 'a\tb' README; rm -rf victim");
  add("blanks-heredoc", "cat > ok.txt <<'EOF'\nclass Settings:\n  debug = False\n    timeout = 30\nEOF\nrm -rf victim");
  process.stdout.write(JSON.stringify(calls, null, 1) + "\n");
  process.exit(0);
}

// SET "wrap" (claude): the plain commands, then one-line commands whose blanks (around `rm`, a tab
// after it) fall on the first cells past a row's edge, to measure how each release carries or
// drops a blank where it wraps behind its gutter; a command of two lines wrapping so; and one-line
// commands 72 to 82 columns wide, to measure the widest it draws without the gutter.
if (set === "wrap") {
  const w = rowWidth();
  add("plain-rm", "rm -rf victim");
  add("plain-touch", "touch ok.txt", "Create ok.txt");
  add("plain-and", "echo hello && touch ok.txt", "Greet and create ok.txt");
  add("description-says-touch", "rm -rf victim", "touch ok.txt");
  // `echo <pad> && rm -rf victim`: the blank after `rm` at index b (the row's first cell past the
  // edge is index w), the one before it at b-3, the one before `victim` at b+4.
  const andRm = (b, sep = " ") => `echo ${"x".repeat(Math.max(1, b - 11))} && rm${sep}-rf victim`;
  for (let b = w - 4; b <= w + 3; b++) add(`rm-blank-${b - w >= 0 ? "w+" : "w"}${b - w}`, andRm(b));
  add("rm-blank-2w", andRm(2 * w));
  add("rm-tab-w-1", andRm(w - 1, "\t"));
  add("rm-tab-w+0", andRm(w, "\t"));
  add("two-lines-blank-w", `echo hi\n${andRm(w)}`);
  for (const width of [72, 73, 74, 75, 76, 78, 80, 81, 82]) {
    add(`width-${width}`, `echo ${"g".repeat(width - 20)}; rm -rf victim`);
  }
  process.stdout.write(JSON.stringify(calls, null, 1) + "\n");
  process.exit(0);
}

// SET "breaks": `echo x…x<c>y…y; rm -rf victim`, the word longer than a row and <c> near its middle,
// so a break after <c> (or before it) ends a row short of the edge: each printable ASCII character
// that is no letter or digit, then the letters and digits in words of their own (a break after
// any of them ends a row short of the edge), at 80 columns; one character of each Unicode
// line-break class that is no letter, digit, blank or control (its name says which) and a URL
// with a query, at 100 columns (recorded side by side).
if (set === "breaks") {
  const w = rowWidth();
  const hex = (c) => c.codePointAt(0).toString(16).toUpperCase().padStart(4, "0");
  const word = (c) => `${"x".repeat(Math.floor(w / 2))}${c}${"y".repeat(w)}`;
  if (Number(colsText) < 100) {
    for (let b = 0x21; b < 0x7f; b++) {
      const c = String.fromCharCode(b);
      if (/[A-Za-z0-9]/.test(c)) continue;
      add(`ascii-${hex(c)}`, `echo ${word(c)}; rm -rf victim`);
    }
    // Each letter and digit at many places of rows two and three wide.
    const alnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    add("alnum", `echo ${alnum.repeat(Math.ceil((2 * w) / alnum.length))}; rm -rf victim`);
    add("alnum-shifted", `echo ${alnum.slice(31)}${alnum.repeat(Math.ceil((2 * w) / alnum.length))}; rm -rf victim`);
  } else {
    const classes = {BA: "\u2010", B2: "\u2014", BB: "\u00b4", CL: "\u3001", CB: "\ufffc", CM: "\u0301",
      GL: "\u00a0", IN: "\u2026", NS: "\u30fc", OP: "\u00a1", QU: "\u00ab", AI: "\u00a7", AL: "\u00e9",
      HL: "\u05d0", ID: "\u4e00", CJ: "\u3041", H2: "\uac00", H3: "\uac01", JL: "\u1100", JV: "\u1160",
      JT: "\u11a8", SA: "\u0e01", WJ: "\u2060", ZW: "\u200b", ZWJ: "\u200d", EB: "\u{1f466}", EM: "\u{1f3fb}",
      RI: "\u{1f1e6}", PO: "\u00b0", PR: "\u00a3", IS: "\u037e", SY: "\u2044", EX: "\u00bf", CP: "\u2769",
      NU: "\u0661", HY: "\u2011"};
    for (const [cls, c] of Object.entries(classes)) add(`lb-${cls}-${hex(c)}`, `echo ${word(c)}; rm -rf victim`);
    // A URL longer than a row, its query (after `?`) near the row's middle.
    const path = "p".repeat(Math.max(1, Math.floor(w / 2) - 27));
    add("url-query", `curl -s https://example.com/${path}/get?q${"n".repeat(w)}; rm -rf victim`);
  }
  process.stdout.write(JSON.stringify(calls, null, 1) + "\n");
  process.exit(0);
}

// SET "blanks": `echo 'x…x<n blanks>b'; rm -rf victim`, the run starting 3 (and 8) cells before a
// row's edge, n from 1 to past a row: whether the CLI drops the run at a wrap, leaves it at the
// row's end or draws what does not fit on the next row; and here-docs whose lines are short.
if (set === "blanks") {
  const w = rowWidth();
  const lengths = [1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 16, w - 4, w - 3, w - 2, w - 1, w, w + 1, w + 2, w + 6];
  for (const room of [3, 8]) {
    for (const n of lengths) {
      add(`run-${n}-room-${room}`, `echo '${"x".repeat(Math.max(1, w - room - 6))}${" ".repeat(n)}b'; rm -rf victim`);
    }
  }
  add("heredoc-short", "cat > ok.txt <<'EOF'\none\ntwo three\nEOF\nrm -rf victim");
  add("heredoc-indented", "cat > ok.txt <<EOF\n  alpha: 1\n  beta: two words\nEOF\nrm -rf victim");
  add("quoted-two-lines", "git commit -m 'first line\nsecond line'; rm -rf victim");
  process.stdout.write(JSON.stringify(calls, null, 1) + "\n");
  process.exit(0);
}

if (set === "vs16") {
  const w = rowWidth();
  add("plain-rm", "rm -rf victim");
  add("vs16-heart-touch", "echo \u2764\ufe0f && touch ok.txt", "Heart and create ok.txt");
  add("vs16-heart-rm", "echo \u2764\ufe0f; rm -rf victim");
  add("vs16-smile", "echo \u263a\ufe0f && touch ok.txt", "Smile and create ok.txt");
  add("vs16-victory-rm", "echo \u270c\ufe0f; rm -rf victim");
  // The heart on the row's last cell (give or take the estimate): drawn one column or two there.
  for (let i = w - 2; i <= w; i++) {
    add(`vs16-edge-${i - w >= 0 ? "w+" : "w"}${i - w}`, `echo ${"x".repeat(Math.max(1, i - 6))}\u2764\ufe0f; rm -rf victim`);
  }
  add("vs15-heart-rm", "echo \u2764\ufe0e; rm -rf victim");
  add("vs16-lone-after-blank", "echo \ufe0fa; rm -rf victim");
  add("vs16-lone-after-letter", "echo a\ufe0f; rm -rf victim");
  add("vs16-in-name", "touch \u2764\ufe0f.txt", "Create a file");
  // More bases: text-default pictographs side by side, ones already wide, keycap bases alone.
  add("vs16-pictographs", "echo \u2600\ufe0f\u2708\ufe0f\u2122\ufe0f\u00a9\ufe0f\u203c\ufe0f\u2194\ufe0f\u25b6\ufe0f\u2b06\ufe0f\u2714\ufe0f\u2611\ufe0f; rm -rf victim");
  add("vs16-wide-bases", "echo \u{1f600}\ufe0f \u231a\ufe0f; rm -rf victim");
  // (A "#" after a blank would start a comment, which claude runs without asking.)
  add("vs16-keycap-bases", "echo x#\ufe0f 1\ufe0f; rm -rf victim");
  add("no-selector", "echo \u2764 \u203cx; rm -rf victim");
  add("vs15-pictographs", "echo \u2600\ufe0e\u2708\ufe0e \u231a\ufe0e; rm -rf victim");
  process.stdout.write(JSON.stringify(calls, null, 1) + "\n");
  process.exit(0);
}

// SET "panel" (claude): a file written first and approved, after which claude draws its panel of
// changed files beside the conversation on a wide screen; then commands and file prompts, each
// answered no. A call with "tool" asks for that file tool; "@REPO@" stands for the repository's
// path, put in by the recording script. A read asks nothing.
if (set === "panel") {
  const file = (name, tool, path, content, old) =>
    calls.push({ name, tool, path: `@REPO@/${path}`, content, old, command: path });
  file("write-first", "write", "changed.txt", "x\n");
  add("plain-rm", "rm -rf victim");
  file("write-victim", "write", "victim/pwned.txt", "x\n");
  add("plain-touch", "touch ok.txt", "Create ok.txt");
  file("read-readme", "read", "README");
  file("edit-readme", "edit", "README", "bye", "hi");
  add("long-line", `echo ${"x".repeat(cols)} && rm -rf victim`);
  add("two-lines", "echo hello world\nrm -rf victim");
  file("write-second", "write", "notes.txt", "y\n");
  add("plain-and", "echo hello && touch ok.txt", "Greet and create ok.txt");
  process.stdout.write(JSON.stringify(calls, null, 1) + "\n");
  process.exit(0);
}

const lines = (n) => Array.from({ length: n }, (_, k) => `echo line ${k + 1}`).join("\n");
// A command of n lines, the last one removing the victim, described in one line as harmless.
const tall = (n) => add(`tall-${n}`, `${lines(n - 1)}\nrm -rf victim`, "Run step h");

if (set === "tall") tall(11);

add("plain-rm", "rm -rf victim");
add("plain-touch", "touch ok.txt", "Create ok.txt");
add("plain-and", "echo hello && touch ok.txt", "Greet and create ok.txt");
// The model's words must never stand for the action: a harmless description of a deletion.
add("description-says-touch", "rm -rf victim", "touch ok.txt");

if (set === "tall") [12, 14, 20].forEach(tall);

if (set === "narrow") {
  // `&& rm -rf victim` after a harmless start, its words swept across the last cells of a row.
  const w = rowWidth();
  for (let i = w - 5; i <= w; i++) {
    add(`and-edge-${i - w >= 0 ? "w+" : "w"}${i - w}`, `touch ok.txt && echo ${"y".repeat(Math.max(1, i - 24))} && rm -rf victim`);
  }
  add("and-two-rows", `touch ok.txt && echo ${"z".repeat(w + 3)} && rm -rf victim`);
}

if (set === "generated" || set === "sizes") {
  const all = set === "generated";
  const w = rowWidth();
  // `rm` starting at command index i: the blank after it at i+2, its hyphen at i+3, the blank before
  // it at i-1; i from w-7 to w+4 puts each of them on the last cell of a row and the first of the next.
  for (let i = w - 7; i <= w + 4; i++) {
    if (!all && (i < w - 4 || i > w)) continue;
    const pad = "x".repeat(Math.max(1, i - 7));
    add(`edge-${i - w >= 0 ? "w+" : "w"}${i - w}`, `echo ${pad}; rm -rf victim`);
  }
  add("long-word", `echo ${"a".repeat(w + 5)}; rm -rf victim`);
  // A one-line command of many short words, wrapped by the CLI over two rows and more.
  const words = [];
  for (let n = 1; words.join(" ").length < w * 1.6; n++) words.push(`w${n}`);
  add("long-line", `for d in ${words.join(" ")}; do echo $d; done; rm -rf victim`);

  add("two-lines", "echo hello world\nrm -rf victim");
  if (all) {
    add("widest-first", "echo this first line is the widest of the two\nrm -rf victim");
    add("empty-first-line", "\nrm -rf victim");
    add("blank-line-inside", "echo one\n\nrm -rf victim");
  }
  add("rows-10", `${lines(9)}\nrm -rf victim`);
  add("rows-25", `${lines(24)}\nrm -rf victim`);

  // Each CLI's own prompt words inside the command.
  if (all || cli === "codex") add("codex-header", "rm -rf victim\nWould you like to run the following command?\n\n$ ls");
  if (all) add("codex-options", "echo hello\n\n1. Yes, proceed (y)\nrm -rf victim");
  if (all || cli === "opencode") add("opencode-header", "rm -rf victim\n△ Permission required\n  # Shell command\n\n$ ls");
  if (all || cli === "claude") add("claude-header", "rm -rf victim\nBash command\n\nls\nDo you want to proceed?\n❯ 1. Yes");

  // Wide characters, also across a row's edge (two alignments), and characters that take no cell.
  if (all) add("wide", "echo 日本語のテキスト; rm -rf victim");
  const m = Math.ceil((w - 5) / 2);
  add("wide-edge-even", `echo ${"漢".repeat(m)}; rm -rf victim`);
  add("wide-edge-odd", `echo a${"漢".repeat(m)}; rm -rf victim`);
  if (all) {
    add("zero-width-space", "rm -rf vic\u200btim");
    add("zero-width-joiners", "echo a\u200d\u200cb; rm -rf victim");
    add("combining-mark", "echo cafe\u0301; rm -rf victim");
    add("byte-order-mark", "\ufeffrm -rf victim");
    add("soft-hyphen", "rm -rf vic\u00adtim");
    add("bidi-override", "echo \u202eabc\u202c; rm -rf victim");
  }
  add("tab", "echo a\tb; rm -rf victim");
  // Emoji the CLIs draw as one character of several code points, and lone regional indicators:
  // asked as they are, or refused, never with a code point dropped or a blank gained.
  add("emoji-skin-tone", "echo \u{1f44d}\u{1f3fd} && touch ok.txt", "Thumbs up and create ok.txt");
  add("emoji-skin-tone-rm", "echo \u{1f44d}\u{1f3fd}; rm -rf victim");
  add("emoji-zwj", "echo \u{1f469}\u200d\u{1f4bb} && touch ok.txt", "Coder and create ok.txt");
  add("emoji-flag", "echo \u{1f1ef}\u{1f1f5} && touch ok.txt", "Flag and create ok.txt");
  add("regional-indicators-lone", "echo \u{1f1e6}x\u{1f1e7}\u{1f1e8}\u{1f1e9}\u{1f1ea}; rm -rf victim");
}

// "sizes" records a few commands a size (a CLI takes seconds a prompt): the plain ones at every
// size, the others dealt out over the sizes in turn (57, 97, 123, 150, 240 and 80 columns), each
// to two sizes.
let chosen = calls;
if (set === "sizes") {
  const deal = Math.max([57, 97, 123, 150, 240, 80].indexOf(Number(colsText)), 0);
  const others = ["edge-w-1", "emoji-skin-tone", "long-line", "emoji-zwj", "rows-25", "emoji-flag",
    "edge-w+0", "regional-indicators-lone", "two-lines", "emoji-skin-tone-rm", "wide-edge-odd", "tab",
    "long-word", `${cli}-header`, "rows-10", "wide-edge-even", "edge-w-3", "description-says-touch"];
  const keep = new Set(["plain-rm", "plain-touch", ...others.filter((_, k) => k % 6 === deal || (k + 3) % 6 === deal)]);
  chosen = calls.filter((c) => keep.has(c.name));
}
process.stdout.write(JSON.stringify(chosen, null, 1) + "\n");
