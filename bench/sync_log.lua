-- POST /api/student/sync-log: a random student reports 30 seconds online on
-- the lab's network, dated today.
math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16))
local today = os.date("%Y-%m-%d")
local headers = { ["Content-Type"] = "application/json" }

request = function()
  local body = string.format(
    '{"studentRkId":%d,"sessionDate":"%s","addOnlineSeconds":30,"addOfflineSeconds":0,"wifiSsid":"Lab-1"}',
    math.random(100001, 102000), today)
  return wrk.format("POST", "/api/student/sync-log", headers, body)
end

done = function(summary, latency, requests)
  io.write(string.format("%.0f %.3f %.3f %d\n", summary.requests / (summary.duration / 1e6),
    latency:percentile(50) / 1000, latency:percentile(99) / 1000,
    summary.errors.status + summary.errors.connect + summary.errors.read +
    summary.errors.write + summary.errors.timeout))
end
