-- wrk script: POST /log with requests shaped like the filled table's rows and
-- different in every request (application, host, status, ids, request_id,
-- log_t of now), so that the text and metadata indexes take new keys as they
-- would from real traffic. One fixed body, repeated, adds the same few
-- trigrams and metadata paths every time and flatters those indexes.
--
--   wrk -t2 -c64 -d10s -s post_varied.lua http://127.0.0.1:PORT/log

local apps = { "api-gateway", "api-gateway", "api-gateway", "checkout", "checkout", "auth", "search",
               "inventory", "billing", "notifications", "user-profile", "reporting" }
local methods = { "GET", "GET", "GET", "POST", "PUT", "DELETE" }
local statuses = { 200, 200, 200, 200, 200, 200, 201, 204, 404, 500 }

function init(args)
  math.randomseed(os.time() + (tonumber(tostring({}):match("0x(%x+)"), 16) or 0))
end

function request()
  local host = math.random(1, 200)
  local status = statuses[math.random(#statuses)]
  local user = math.random(1, 50000)
  local rid = string.format("%08x%08x", math.random(0, 0x7fffffff), math.random(0, 0x7fffffff))
  local body = string.format(
    '{"lvl":%d,"log_t":"%s","app":"%s","meta":{"host":"h%d","pid":%d,"status":%d,"ok":%s},' ..
    '"msg":"10.%d.%d.%d - \\"%s /api/v1/orders/%d HTTP/1.1\\" %d %d %.1fms request_id=%s user_id=%d"}',
    status >= 500 and 3 or 1, os.date("!%Y-%m-%dT%H:%M:%SZ"), apps[math.random(#apps)], host,
    1000 + host * 37, status, status < 400 and "true" or "false",
    host % 8, math.random(0, 255), user % 254 + 1, methods[math.random(#methods)],
    math.random(4000000, 9999999), status, math.random(200, 40000), math.random() * 80, rid, user)
  return wrk.format("POST", "/log", { ["Content-Type"] = "application/json" }, body)
end
