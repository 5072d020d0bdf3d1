-- Prints wrk's figures as one machine-readable line for bench/run:
-- completed requests, run time, mean and 99th-percentile latency (µs), and
-- failures (answers with status 400 or above, and socket errors).
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "WRK requests=%d duration_us=%d mean_us=%.1f p99_us=%d non2xx=%d socket_errors=%d\n",
    summary.requests, summary.duration, latency.mean, latency:percentile(99),
    e.status, e.connect + e.read + e.write + e.timeout))
end
