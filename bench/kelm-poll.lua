-- wrk script for metadata polls; checks every answer. Script arguments (after "--"): a path
-- format, a count and wrk's thread count, e.g. "/kelm/many/f%04d.bin" 5000 4, to ask for the
-- paths of 0 .. count-1 in turn, each thread starting at its own share of them; none, to ask
-- for the URL's path. At the end it prints "Answers not 2xx: N" and "Answers not ok: N" (a 200
-- whose body lacks "ok":true), which the benchmarks fail on.
local threads = {}

function setup(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end

function init(args)
  notTwo = 0
  notOk = 0
  paths = {}
  local format, count, threadCount = args[1], tonumber(args[2] or "0"), tonumber(args[3] or "1")
  for i = 0, count - 1 do paths[i + 1] = wrk.format("GET", string.format(format, i)) end
  -- Threads start spread over the paths, so that together they still take them in turn.
  position = count > 0 and math.floor(id * count / threadCount) % count or 0
end

function request()
  if #paths == 0 then return wrk.format("GET") end
  position = position % #paths + 1
  return paths[position]
end

function response(status, headers, body)
  if status < 200 or status > 299 then
    notTwo = notTwo + 1
  elseif not string.find(body, '"ok":true', 1, true) then
    notOk = notOk + 1
  end
end

function done(summary, latency, requests)
  local two, ok = 0, 0
  for _, thread in ipairs(threads) do
    two = two + thread:get("notTwo")
    ok = ok + thread:get("notOk")
  end
  io.write(string.format("Answers not 2xx: %d\nAnswers not ok: %d\n", two, ok))
end
