-- wrk script: GET requests that rotate through the paths of a file (one path
-- with its query string per line), so that a case is measured over many
-- values instead of one answer the database keeps hot. Each thread starts at
-- its own place in the list, so concurrent clients do not ask in lockstep.
--
--   wrk -t2 -c8 -d10s --latency -s rotate.lua http://127.0.0.1:PORT -- paths.txt

local threads = 0

function setup(thread)
  thread:set("thread_index", threads)
  threads = threads + 1
end

function init(args)
  paths = {}
  for line in io.lines(args[1]) do
    if line ~= "" then paths[#paths + 1] = line end
  end
  if #paths == 0 then error("no paths in " .. args[1]) end
  position = ((thread_index or 0) * 7919) % #paths
end

function request()
  local path = paths[position + 1]
  position = (position + 1) % #paths
  return wrk.format("GET", path)
end
