{{%AUTOESCAPE context="HTML"}}</main>
<script nonce="{{NONCE}}">
(function () {
  var b = document.getElementById("theme");
  if (!b) return;
  var root = document.documentElement;
  function stored() {
    try {
      var t = localStorage.getItem("fenra-theme");
      return t === "light" || t === "dark" ? t : "system";
    } catch (e) {
      return "system";
    }
  }
  function apply(mode) {
    if (mode === "system") root.removeAttribute("data-theme");
    else root.setAttribute("data-theme", mode);
    b.setAttribute("data-mode", mode);
    var label = b.getAttribute("data-label") + ": " + b.getAttribute("data-" + mode);
    b.setAttribute("aria-label", label);
    b.title = label;
  }
  apply(stored());
  b.hidden = false;
  b.addEventListener("click", function () {
    var next = { system: "light", light: "dark", dark: "system" }[b.getAttribute("data-mode")] || "light";
    try {
      localStorage.setItem("fenra-theme", next);
    } catch (e) {}
    apply(next);
  });
})();
</script>
</body>
</html>
