-- wrk: GET /kelm/f0 .. /kelm/f<N-1> in turn, N from the first script argument.
local count = 16
local next = 0

function init(args)
  count = tonumber(args[1] or "16")
end

function request()
  local path = "/kelm/f" .. next
  next = (next + 1) % count
  return wrk.format("GET", path)
end
