{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="{{LANG}}">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{PAGE_TITLE}}</title>
<link rel="icon" type="image/png" href="{{ICON:none}}">
<script nonce="{{NONCE}}">
try {
  var t = localStorage.getItem("fenra-theme");
  if (t === "light" || t === "dark") document.documentElement.setAttribute("data-theme", t);
} catch (e) {}
</script>
{{>STYLE}}
</head>
<body>
<main>
