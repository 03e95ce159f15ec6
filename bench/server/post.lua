-- POST / with the body given after "--" on every request, as the app sends a command.
dofile(os.getenv("KELVARO_BENCH_LUA") .. "/report.lua")

function init(args)
  req = wrk.format("POST", "/", { ["Content-Type"] = "text/plain; charset=utf-8" }, args[1] or "")
end

function request()
  return req
end
