-- GET of the path given after "--" (default "/healthz") on every request.
dofile(os.getenv("KELVARO_BENCH_LUA") .. "/report.lua")

function init(args)
  path = args[1] or "/healthz"
  req = wrk.format("GET", path)
end

function request()
  return req
end
