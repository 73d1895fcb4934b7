{{%AUTOESCAPE context="HTML"}}{{>HEAD}}{{>TOP}}
<p>{{T_Intro}}</p>
{{#SAVED}}<div class="card" role="status"><p><span class="ok">{{T_Saved}}</span> {{NOTE}}</p></div>
{{/SAVED}}<form class="card settings" method="post" action="/">
<input type="hidden" name="token" value="{{TOKEN}}">
<label for="mode"><strong>{{T_Switch}}</strong></label>
<select id="mode" name="mode">
<option value="auto"{{#MODE_AUTO}} selected{{/MODE_AUTO}}>{{T_Auto}}</option>
<option value="on"{{#MODE_ON}} selected{{/MODE_ON}}>{{T_Always}}</option>
<option value="off"{{#MODE_OFF}} selected{{/MODE_OFF}}>{{T_Never}}</option>
</select>
{{#NOTE}}<p class="small muted">{{TEXT}}</p>
{{/NOTE}}<label for="size">{{T_Size}}</label>
<input id="size" name="size" type="number" min="1024" max="65536" value="{{SIZE}}">
<label for="parallel" id="parallel-label" data-auto="{{T_Parallel}}" data-on="{{T_ParallelFixed}}">{{PARALLEL_LABEL}}</label>
<input id="parallel" name="parallel" type="number" min="1" max="16" value="{{PARALLEL}}">
<label for="delay">{{T_Delay}}</label>
<input id="delay" name="delay" type="number" min="0" max="5000" value="{{DELAY_MS}}">
<div><button type="submit">{{T_Apply}}</button></div>
{{#ACTIVE}}<p>{{TEXT}}</p>
{{/ACTIVE}}{{#BLOCKED}}<p class="bad">{{TEXT}}</p>
{{/BLOCKED}}</form>
{{#CHAIN_ON}}<form class="card settings" method="post" action="/?section=chain">
<input type="hidden" name="token" value="{{TOKEN}}">
<h2>{{T_ChainH}}</h2>
{{#CHAIN_NOTE}}<p class="ok" role="status">{{TEXT}}</p>
{{/CHAIN_NOTE}}{{#CHAIN_ERROR}}<p class="bad" role="alert">{{BEFORE}}<q><bdi><code>{{ENTRY}}</code></bdi></q>{{AFTER}}</p>
{{/CHAIN_ERROR}}{{#IN_USE}}<p>{{TEXT}}</p>
{{/IN_USE}}{{#LOCKED_NOTE}}<p class="bad">{{TEXT}}</p>
{{/LOCKED_NOTE}}<label for="providers">{{T_ProvidersLabel}}</label>
<input id="providers" name="providers" type="text" value="{{PROVIDERS}}" placeholder="{{DEFAULT_LIST}}" autocomplete="off" spellcheck="false"{{#LOCKED}} disabled{{/LOCKED}}>
<p class="small muted">{{T_ProvidersNote}}</p>
<label for="agree">{{T_AgreeLabel}}</label>
<input id="agree" name="agree" type="number" min="1" max="10" value="{{AGREE}}"{{#LOCKED}} disabled{{/LOCKED}}>
<p class="small muted">{{T_AgreeNote}}</p>
<p class="bad">{{T_ChainWarn}}</p>
<div><button type="submit"{{#LOCKED}} disabled{{/LOCKED}}>{{T_Apply}}</button></div>
</form>
{{/CHAIN_ON}}<p><a href="https://{{CHECK_HOST}}/">{{T_Back}}</a></p>
<script nonce="{{NONCE}}">
(function () {
  var mode = document.getElementById("mode");
  var label = document.getElementById("parallel-label");
  if (!mode || !label) return;
  mode.addEventListener("change", function () {
    label.textContent = label.getAttribute(mode.value === "on" ? "data-on" : "data-auto");
  });
})();
</script>
{{>FOOT}}
