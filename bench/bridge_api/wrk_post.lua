-- POST one API route; prints requests/s and latency percentiles as one JSON line.
-- BODY_FILE names a file whose bytes are the body instead of the small default.
wrk.method = "POST"
wrk.body = '{"code":"<div>bench</div>"}'
local bodyFile = os.getenv("BODY_FILE")
if bodyFile and bodyFile ~= "" then
  local f = assert(io.open(bodyFile, "rb"))
  wrk.body = f:read("*a")
  f:close()
end
wrk.headers["Content-Type"] = "application/json"

function done(summary, latency, requests)
  io.write(string.format(
    '{"requests":%d,"errors":%d,"requestsPerSec":%.1f,"p50ms":%.3f,"p99ms":%.3f}\n',
    summary.requests,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.status + summary.errors.timeout,
    summary.requests / (summary.duration / 1e6),
    latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
