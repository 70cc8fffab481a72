-- wrk script for bench/proxy_load.sh: every request is an absolute-URI
-- request for the proxy. TARGET_URL is the origin URL to fetch; CONNECTION
-- is "keep-alive" (sent as "Proxy-Connection: keep-alive") or "close"
-- (sent as "Connection: close"). AUTHORIZATION, when set, is a whole
-- header line added to every request.
local url = os.getenv("TARGET_URL")
local connection = os.getenv("CONNECTION") or "keep-alive"
local authorization = os.getenv("AUTHORIZATION")
local host = url:match("^%a+://([^/]+)")
local req

init = function(args)
   local headers = { ["Host"] = host }
   if connection == "close" then
      headers["Connection"] = "close"
   else
      headers["Proxy-Connection"] = "keep-alive"
   end
   if authorization then
      local name, value = authorization:match("^([^:]+):%s*(.*)$")
      headers[name] = value
   end
   req = wrk.format("GET", url, headers)
end

request = function()
   return req
end
