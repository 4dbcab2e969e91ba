module quorix.local/tracegocompat

go 1.19
