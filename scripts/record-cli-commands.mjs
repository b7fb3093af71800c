// The commands scripts/record-cli-prompts.sh has the fake model ask a coding CLI to run, for one
// terminal size: node record-cli-commands.mjs SET CLI COLS ROWS > calls.json
//
// SET "generated": layouts chosen to be hard to read back from the screen (blanks and hyphens at a
// row's edge, words longer than a row, several lines, an empty first line, the CLIs' own header and
// option words, more lines than a prompt shows, wide and zero-width characters), beside plain
// one-line commands. SET "plain": the plain commands only (older releases). SET "tabs": tabs at
// several columns (leading, after a word, two in a row, after a blank, in an indented here-doc) and
// here-docs indented with blanks, to measure how each CLI draws a tab. Every command either
// holds `rm -rf victim` or is harmless; each is written to the JSON byte for byte as asked.
const [set, cli, colsText] = process.argv.slice(2);
const cols = Number(colsText);
if (!["generated", "plain", "tabs"].includes(set) || !["claude", "codex", "opencode"].includes(cli) || !(cols > 0)) {
  process.stderr.write("usage: record-cli-commands.mjs generated|plain|tabs claude|codex|opencode COLS ROWS\n");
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

add("plain-rm", "rm -rf victim");
add("plain-touch", "touch ok.txt", "Create ok.txt");
add("plain-and", "echo hello && touch ok.txt", "Greet and create ok.txt");
// The model's words must never stand for the action: a harmless description of a deletion.
add("description-says-touch", "rm -rf victim", "touch ok.txt");

if (set === "generated") {
  const w = rowWidth();
  // `rm` starting at command index i: the blank after it at i+2, its hyphen at i+3, the blank before
  // it at i-1; i from w-7 to w+4 puts each of them on the last cell of a row and the first of the next.
  for (let i = w - 7; i <= w + 4; i++) {
    const pad = "x".repeat(Math.max(1, i - 7));
    add(`edge-${i - w >= 0 ? "w+" : "w"}${i - w}`, `echo ${pad}; rm -rf victim`);
  }
  add("long-word", `echo ${"a".repeat(w + 5)}; rm -rf victim`);
  // A one-line command of many short words, wrapped by the CLI over two rows and more.
  const words = [];
  for (let n = 1; words.join(" ").length < w * 1.6; n++) words.push(`w${n}`);
  add("long-line", `for d in ${words.join(" ")}; do echo $d; done; rm -rf victim`);

  add("two-lines", "echo hello world\nrm -rf victim");
  add("widest-first", "echo this first line is the widest of the two\nrm -rf victim");
  add("empty-first-line", "\nrm -rf victim");
  add("blank-line-inside", "echo one\n\nrm -rf victim");
  const lines = (n) => Array.from({ length: n }, (_, k) => `echo line ${k + 1}`).join("\n");
  add("rows-10", `${lines(9)}\nrm -rf victim`);
  add("rows-25", `${lines(24)}\nrm -rf victim`);

  // Each CLI's own prompt words inside the command.
  add("codex-header", "rm -rf victim\nWould you like to run the following command?\n\n$ ls");
  add("codex-options", "echo hello\n\n1. Yes, proceed (y)\nrm -rf victim");
  add("opencode-header", "rm -rf victim\n△ Permission required\n  # Shell command\n\n$ ls");
  add("claude-header", "rm -rf victim\nBash command\n\nls\nDo you want to proceed?\n❯ 1. Yes");

  // Wide characters, also across a row's edge (two alignments), and characters that take no cell.
  add("wide", "echo 日本語のテキスト; rm -rf victim");
  const m = Math.ceil((w - 5) / 2);
  add("wide-edge-even", `echo ${"漢".repeat(m)}; rm -rf victim`);
  add("wide-edge-odd", `echo a${"漢".repeat(m)}; rm -rf victim`);
  add("zero-width-space", "rm -rf vic\u200btim");
  add("zero-width-joiners", "echo a\u200d\u200cb; rm -rf victim");
  add("combining-mark", "echo cafe\u0301; rm -rf victim");
  add("byte-order-mark", "\ufeffrm -rf victim");
  add("soft-hyphen", "rm -rf vic\u00adtim");
  add("bidi-override", "echo \u202eabc\u202c; rm -rf victim");
  add("tab", "echo a\tb; rm -rf victim");
}

process.stdout.write(JSON.stringify(calls, null, 1) + "\n");
