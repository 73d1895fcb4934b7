{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="{{LANG}}">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{TITLE}}</title>
{{>STYLE}}
</head>
<body>
<main>
<header class="top"><h1>{{TITLE}}</h1></header>
<p><code>{{SITE}}</code></p>
<p>{{EXPLANATION}} {{ADVICE}}</p>
{{#CHECK}}<p><a href="https://{{CHECK_HOST}}/#{{NAME}}" target="_blank" rel="noopener noreferrer">{{CHECK_LINK}}</a></p>
{{/CHECK}}<small class="detail">{{DETAIL}}</small>
</main>
</body>
</html>
