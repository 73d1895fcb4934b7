{{%AUTOESCAPE context="HTML"}}{{>HEAD}}{{>TOP}}
<p>{{S_SitesIntro}}</p>
{{#FAILED}}<div class="card">
<p class="bad">{{S_SitesFailed}}</p>
<p><code>{{ERROR}}</code></p>
</div>
{{/FAILED}}{{#LIST}}<div class="card">
{{#COUNT}}<p>{{COUNT_TEXT}} · {{S_SitesRead}} {{AT:x-when}}</p>
{{/COUNT}}{{#UNREAD}}<p class="bad">{{NOTE}}</p>
{{/UNREAD}}{{#SWITCH}}<p><label><input type="checkbox" id="preview-switch" autocomplete="off" data-loading="{{S_PreviewLoading}}" data-failed="{{S_PreviewFailed}}" data-offline="{{S_PreviewOffline}}"> {{S_PreviewLabel}}</label></p>
<p class="small muted">{{S_PreviewNote}}</p>
{{/SWITCH}}<ul class="sites" id="sites">
{{#SITE}}<li data-name="{{NAME}}"><a href="https://{{NAME}}/" target="_blank" rel="noopener noreferrer">{{NAME}}</a>{{#LOCK_LINK}} <a href="{{LINK}}" target="_blank" rel="noopener noreferrer" title="{{S_LockLink}}">🔒</a>{{/LOCK_LINK}}{{#LOCK}} <span title="{{S_SitesKey}}">🔒</span>{{/LOCK}}{{#ALSO}} <a class="small" href="https://{{ALIAS}}/" target="_blank" rel="noopener noreferrer" title="{{ALIAS}}">{{S_SitesAlso}} {{LABEL}}</a>{{/ALSO}}<div class="preview" hidden></div></li>
{{/SITE}}</ul>
<p class="small muted">{{S_SitesLegend}}</p>
</div>
{{/LIST}}{{#EMPTY}}<div class="card"><p>{{S_SitesEmpty}}</p></div>
{{/EMPTY}}{{#SCRIPT}}<script nonce="{{NONCE}}">
(function () {
  var box = document.getElementById("preview-switch");
  var list = document.getElementById("sites");
  if (!box || !list) return;
  var items = list.querySelectorAll("li");
  var loaded = {};
  var observer = null;
  box.checked = false;
  function boxOf(li) { return li.querySelector(".preview"); }
  function show(on) {
    for (var i = 0; i < items.length; i++) boxOf(items[i]).hidden = !on;
  }
  function failed(p, text) {
    p.textContent = box.getAttribute("data-failed") + " " + text;
    p.classList.add("bad");
  }
  function load(li) {
    var name = li.getAttribute("data-name");
    if (loaded[name]) return;
    loaded[name] = true;
    var p = boxOf(li);
    p.textContent = box.getAttribute("data-loading");
    fetch("/preview/" + encodeURIComponent(name)).then(function (r) {
      if (!r.ok) return r.text().then(function (t) { failed(p, t); });
      return r.blob().then(function (b) {
        var img = document.createElement("img");
        img.alt = name;
        img.style.maxWidth = "100%";
        img.src = URL.createObjectURL(b);
        p.textContent = "";
        p.appendChild(img);
      });
    }).catch(function () { failed(p, box.getAttribute("data-offline")); });
  }
  show(false);
  box.addEventListener("change", function () {
    if (box.checked) {
      list.classList.add("previews");
      show(true);
      observer = new IntersectionObserver(function (entries) {
        entries.forEach(function (e) {
          if (!e.isIntersecting) return;
          observer.unobserve(e.target);
          load(e.target);
        });
      }, { rootMargin: "200px" });
      for (var i = 0; i < items.length; i++) observer.observe(items[i]);
    } else {
      list.classList.remove("previews");
      show(false);
      if (observer) observer.disconnect();
      observer = null;
    }
  });
})();
</script>
{{/SCRIPT}}{{>FOOT}}
