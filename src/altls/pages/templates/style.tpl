{{%AUTOESCAPE context="HTML"}}<style>
:root {
  color-scheme: light;
  --bg: #f6f7f9; --fg: #1b1f24; --muted: #4d5560; --card: #ffffff; --line: #d5d9df;
  --link: #0b57c2; --ok: #146c2e; --bad: #b3261e; --code: #eef1f4; --tool: #e8ebef;
}
:root[data-theme="dark"] {
  color-scheme: dark;
  --bg: #14171b; --fg: #e6e8eb; --muted: #a9b1bb; --card: #1d2126; --line: #363c44;
  --link: #8ab4f8; --ok: #6dd58c; --bad: #ff8a80; --code: #272c33; --tool: #2a3038;
}
@media (prefers-color-scheme: dark) {
  :root:not([data-theme="light"]) {
    color-scheme: dark;
    --bg: #14171b; --fg: #e6e8eb; --muted: #a9b1bb; --card: #1d2126; --line: #363c44;
    --link: #8ab4f8; --ok: #6dd58c; --bad: #ff8a80; --code: #272c33; --tool: #2a3038;
  }
}
html { background: var(--bg); color: var(--fg); }
body { margin: 0; font: 16px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; }
main { max-width: 820px; margin: 0 auto; padding: 16px 20px 40px; }
a { color: var(--link); text-decoration: underline; }
h1 { font-size: 1.6rem; margin: 0; }
h2 { font-size: 1.2rem; margin: 28px 0 10px; }
h3 { font-size: 1rem; margin: 14px 0 6px; }
.card { background: var(--card); border: 1px solid var(--line); border-radius: 12px;
  padding: 14px 18px; margin: 12px 0; overflow-wrap: anywhere; }
.ok { color: var(--ok); font-weight: 600; }
.bad { color: var(--bad); font-weight: 600; }
.small { font-size: 0.9rem; }
.muted { color: var(--muted); }
code { font-family: ui-monospace, "DejaVu Sans Mono", Menlo, Consolas, monospace;
  background: var(--code); border-radius: 4px; padding: 1px 4px; font-size: 0.9em;
  overflow-wrap: anywhere; }
.top { display: flex; align-items: center; gap: 10px; padding: 8px 0 12px;
  border-bottom: 1px solid var(--line); margin-bottom: 12px; }
.top h1 { flex: 1; }
.tool { width: 38px; height: 38px; border-radius: 50%; border: 1px solid var(--line);
  background: var(--tool); color: var(--fg); display: inline-flex; align-items: center;
  justify-content: center; cursor: pointer; font: 600 0.8rem/1 system-ui, sans-serif;
  padding: 0; box-sizing: border-box; }
.tool[hidden] { display: none; }
.tool svg { width: 20px; height: 20px; }
details.langs { position: relative; }
details.langs summary { list-style: none; }
details.langs summary::-webkit-details-marker { display: none; }
details.langs ul { position: absolute; right: 0; top: 44px; z-index: 2; margin: 0;
  padding: 6px 0; list-style: none; background: var(--card); border: 1px solid var(--line);
  border-radius: 10px; min-width: 150px; box-shadow: 0 4px 14px rgba(0, 0, 0, 0.2); }
details.langs li a { display: block; padding: 6px 14px; color: var(--fg); text-decoration: none; }
details.langs li a:hover, details.langs li a:focus { background: var(--tool); }
details.langs li a[aria-current="true"] { font-weight: 700; }
#theme .ico { display: none; }
#theme[data-mode="system"] .i-system, #theme[data-mode="light"] .i-light,
#theme[data-mode="dark"] .i-dark { display: block; }
.sites { columns: 2; column-gap: 24px; }
.sites.previews { columns: 1; }
/* A name breaks only where it cannot fit a line of its own; on a phone the list is one column. */
.sites li { overflow-wrap: break-word; }
@media (max-width: 560px) { .sites { columns: 1; } }
.preview { border: 1px solid var(--line); border-radius: 8px; min-height: 120px; }
form.settings label { display: block; margin: 10px 0 4px; }
form.settings input, form.settings select { font: inherit; color: var(--fg);
  background: var(--bg); border: 1px solid var(--line); border-radius: 6px; padding: 5px 8px; }
form.settings input[type="text"] { width: 100%; box-sizing: border-box; }
form.settings button { font: inherit; margin-top: 12px; padding: 6px 16px; border-radius: 8px;
  border: 1px solid var(--line); background: var(--tool); color: var(--fg); cursor: pointer; }
details.record { margin-top: 8px; }
details.record summary { cursor: pointer; color: var(--link); }
.hex { display: block; margin: 4px 0; }
small.detail { display: block; margin-top: 2rem; color: var(--muted); overflow-wrap: anywhere; }
</style>
