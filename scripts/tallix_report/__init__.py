"""tallix-report's parts: common (the record formats, units, messages), sums
(what the page shows, summed as records are read), sources (the record
files, the loader's tables, the ledger) and page (the charts and the HTML)."""




