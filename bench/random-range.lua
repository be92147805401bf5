-- wrk script: every request asks for a random 2 MiB block of the file, as the download client
-- does when it fetches a file block by block.
local fileSize = tonumber(os.getenv("BENCH_FILE_SIZE"))
local blockSize = 2097152
local blocks = math.floor(fileSize / blockSize)
math.randomseed(os.time())

request = function()
  local first = math.random(0, blocks - 1) * blockSize
  local last = first + blockSize - 1
  return wrk.format("GET", nil, { ["Range"] = "bytes=" .. first .. "-" .. last })
end
