// The toolbar button opens the check page, where the bridge shows what it verified for each
// site and how to repeat the lookup by hand.
const checkPage = "https://check.fenra/";

chrome.action.onClicked.addListener(() => {
  chrome.tabs.create({ url: checkPage });
});
