{{%AUTOESCAPE context="HTML"}}<header class="top">
<h1>{{PAGE_TITLE}}</h1>
<details class="langs">
<summary class="tool" aria-label="{{LANGUAGE_LABEL}}: {{LANG:x-upper}}" title="{{LANGUAGE_LABEL}}">{{LANG:x-upper}}</summary>
<ul>
{{#LANGS}}<li><a href="?lang={{CODE}}" hreflang="{{CODE}}" lang="{{CODE}}"{{#HERE}} aria-current="true"{{/HERE}}>{{NAME}}</a></li>
{{/LANGS}}</ul>
</details>
<button type="button" id="theme" class="tool" hidden data-mode="system" data-label="{{THEME_LABEL}}" data-system="{{THEME_SYSTEM}}" data-light="{{THEME_LIGHT}}" data-dark="{{THEME_DARK}}" aria-label="{{THEME_LABEL}}" title="{{THEME_LABEL}}">
<svg class="ico i-system" viewBox="0 0 24 24" aria-hidden="true"><circle cx="12" cy="12" r="8" fill="none" stroke="currentColor" stroke-width="2"/><path d="M12 4a8 8 0 0 1 0 16z" fill="currentColor"/></svg>
<svg class="ico i-light" viewBox="0 0 24 24" aria-hidden="true"><circle cx="12" cy="12" r="4" fill="none" stroke="currentColor" stroke-width="2"/><path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1" stroke="currentColor" stroke-width="2" stroke-linecap="round"/></svg>
<svg class="ico i-dark" viewBox="0 0 24 24" aria-hidden="true"><path d="M20 14.5A8 8 0 1 1 9.5 4a6.5 6.5 0 0 0 10.5 10.5z" fill="none" stroke="currentColor" stroke-width="2" stroke-linejoin="round"/></svg>
</button>
</header>
