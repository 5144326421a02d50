-- GET /api/student/status for a random student of the seeded school.
math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16))

request = function()
  return wrk.format("GET", "/api/student/status?studentRkId=" .. math.random(100001, 102000))
end

done = function(summary, latency, requests)
  io.write(string.format("%.0f %.3f %.3f %d\n", summary.requests / (summary.duration / 1e6),
    latency:percentile(50) / 1000, latency:percentile(99) / 1000,
    summary.errors.status + summary.errors.connect + summary.errors.read +
    summary.errors.write + summary.errors.timeout))
end
