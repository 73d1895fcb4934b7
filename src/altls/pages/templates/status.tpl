{{%AUTOESCAPE context="HTML"}}{{>HEAD}}{{>TOP}}
<p>{{S_Intro}}</p>
<p>{{S_Reload}}</p>
<div class="card">
{{#SITES_LINK}}<p><a href="https://{{SITES_HOST}}/" target="_blank" rel="noopener noreferrer">{{S_CatalogLink}}</a></p>
<p>{{S_CatalogNote}}</p>
{{/SITES_LINK}}<p class="small"><a href="https://{{SETTINGS_HOST}}/" target="_blank" rel="noopener noreferrer">{{SETTINGS_LINK}}</a></p>
</div>
<h2>{{S_SitesH}}</h2>
{{#NO_ENTRIES}}<div class="card"><p>{{S_None}}</p>
<p><a href="https://{{HOME_HOST}}/" target="_blank" rel="noopener noreferrer">{{S_OpenHome}}</a></p></div>
{{/NO_ENTRIES}}{{#ENTRIES}}<div class="card entry" id="{{NAME}}">
<p><a href="https://{{NAME}}/" target="_blank" rel="noopener noreferrer"><strong>{{NAME}}</strong></a></p>
{{#PREVIEW}}<p class="small muted preview-entry">{{S_PreviewEntry}}</p>
{{/PREVIEW}}{{#VERIFIED}}<p class="ok">{{S_OK}}</p>
{{#NOTE}}<p class="small"><code>{{TEXT}}</code></p>
{{/NOTE}}{{#DIGESTS}}<p>{{S_OnChainKey}}: <code>{{DIGEST}}</code></p>
{{/DIGESTS}}{{#RECORD_LINK}}<p><a href="{{LINK}}" target="_blank" rel="noopener noreferrer">{{S_RecordLink}}</a></p>
{{/RECORD_LINK}}{{#RECORD}}<details class="record">
<summary>{{S_RecordH}}</summary>
<p>{{S_KeyNames}}</p>
<h3>{{S_KeyRecH}} <code>{{RECORD_KEY}}</code>{{#RECORD_ZONE}} {{TEXT}}{{/RECORD_ZONE}}</h3>
<p>{{S_RecordAsBytes}}:<code class="hex">{{RECORD_HEX}}</code></p>
{{#RECORD_TEXT}}<p>{{S_RecordAsText}}:<code class="hex">{{TEXT}}</code></p>
<p class="small muted">{{S_RecordExplain}}</p>
{{/RECORD_TEXT}}{{#ADDR}}<h3>{{S_AddrRecH}} <code>{{ADDR_KEY}}</code>{{#ADDR_ZONE}} {{TEXT}}{{/ADDR_ZONE}}{{#ADDR_OWNER}} ({{OWNER}}){{/ADDR_OWNER}}</h3>
<p>{{S_RecordAsBytes}}:<code class="hex">{{ADDR_HEX}}</code></p>
{{#ADDR_TEXT}}<p>{{S_RecordAsText}}:<code class="hex">{{TEXT}}</code></p>
<p class="small muted">{{S_AddrExplain}}</p>
{{/ADDR_TEXT}}{{/ADDR}}<p class="small muted">{{S_RecordUTF8}}</p>
</details>
{{/RECORD}}{{/VERIFIED}}{{#REFUSED}}<p class="bad">{{S_Refused}}: {{HEADLINE}}</p>
<p><code>{{PROBLEM}}</code></p>
{{/REFUSED}}<p class="small muted">{{S_LastChecked}}: {{AT:x-when}}</p>
</div>
{{/ENTRIES}}
<h2>{{S_SourceH}}</h2>
<div class="card">
{{#RULE}}<p>{{TEXT}}</p>
{{/RULE}}{{#PROVIDERS}}<p>{{S_Providers}}: {{#HOST}}<code>{{HOST_NAME}}</code>{{#HOST_separator}}, {{/HOST_separator}}{{/HOST}}</p>
{{/PROVIDERS}}{{#REGISTRY}}<p>{{S_Registry}}: <code>{{ADDRESS}}</code></p>
{{/REGISTRY}}<p>{{S_YourselfA}} <code>resolve</code> {{S_YourselfB}} <code>{{RECORD_NAME}}</code> {{RECORD_TYPE}}{{#EXPLORER}} <a href="{{LINK}}" target="_blank" rel="noopener noreferrer">{{S_Explore}}</a>.{{/EXPLORER}}</p>
<p class="small">{{S_YourselfBytes}}</p>
{{#COMMAND}}<p class="small">{{INTRO}}:</p>
<code class="hex command">{{TEXT}}</code>
{{/COMMAND}}</div>
<h2>{{S_AuthorityH}}</h2>
<div class="card">
<p>{{S_AuthorityA}} <code>{{ZONES}}</code> {{S_AuthorityB}}</p>
{{#AUTHORITY}}<p>{{S_Fingerprint}}: <code>{{FINGERPRINT}}</code></p>
{{/AUTHORITY}}<p class="small muted">{{S_ViewerNote}}</p>
</div>
{{>FOOT}}
