-- Appends spread over 16 canvases, as the app sends them: one painter per wrk thread, a new
-- client_time on every request (so none is a resend), 12 points a stroke. The argument after
-- "--" makes the client times of one run unlike those of another on the same database; a second
-- one, when given, is the number of canvases instead of 16.
dofile(os.getenv("KELVARO_BENCH_LUA") .. "/report.lua")

local threads = 0
function setup(thread)
  thread:set("tid", threads)
  threads = threads + 1
end

function init(args)
  run = tonumber(args[1] or "1")
  canvases = tonumber(args[2] or "16")
  n = 0
  user = "painter" .. tid .. "@20260101000000000"
  headers = { ["Content-Type"] = "text/plain; charset=utf-8" }
  points = ""
  for p = 0, 11 do
    points = points .. " " .. (100 + 3 * p) .. "-" .. (200 + 2 * p)
  end
end

function request()
  n = n + 1
  local canvas = "bench@" .. (n % canvases)
  local body = canvas .. ": append:  client_time:" .. (run * 1000000000 + n) ..
    " server_time:0 user_name:" .. user ..
    " pen_properties:color=ff2040a0,width=5,density=200 layer:" .. (n % 3) .. " points:" .. points
  return wrk.format("POST", "/", headers, body)
end
