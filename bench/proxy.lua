-- wrk script for bench/proxy_load.sh: every request is an absolute-URI
-- request for the proxy. TARGET_URL is the origin URL to fetch; CONNECTION
-- is "keep-alive" (sent as "Proxy-Connection: keep-alive") or "close"
-- (sent as "Connection: close"). AUTHORIZATION, when set, is a whole
-- header line added to every request. UNIQUE=1 gives every request a URL
-- of its own, "/uTHREAD-N" put before the URL's last segment (the body
-- size of bench_origin): every request is a miss. UNIQUE_TAG, when set,
-- goes after the "u" ("/uTAG1-N"), so that two runs make different URLs.
-- LIMIT, when set, stops each thread after that many responses.
-- AUTHORIZATION_FILE names a file of whole header lines, one per line:
-- each request carries the next of them in turn (each thread starting at a
-- line of its own).
local url = os.getenv("TARGET_URL")
local connection = os.getenv("CONNECTION") or "keep-alive"
local authorization = os.getenv("AUTHORIZATION")
local host = url:match("^%a+://([^/]+)")
local unique = os.getenv("UNIQUE") == "1"
local tag = os.getenv("UNIQUE_TAG") or ""
local limit = tonumber(os.getenv("LIMIT") or "")
local responses = 0
local prefix, last = url:match("^(.*)(/[^/]*)$")
local req, headers
local count = 0
local threads = 0
local authorization_file = os.getenv("AUTHORIZATION_FILE")
local logins = {}
local login_name

setup = function(thread)
   threads = threads + 1
   thread:set("id", threads)
end

init = function(args)
   headers = { ["Host"] = host }
   if connection == "close" then
      headers["Connection"] = "close"
   else
      headers["Proxy-Connection"] = "keep-alive"
   end
   if authorization then
      local name, value = authorization:match("^([^:]+):%s*(.*)$")
      headers[name] = value
   end
   if authorization_file then
      for line in io.lines(authorization_file) do
         local name, value = line:match("^([^:]+):%s*(.*)$")
         if name then
            login_name = name
            logins[#logins + 1] = value
         end
      end
   end
   req = wrk.format("GET", url, headers)
end

-- The request of the next line of the login list.
local next_login = function()
   count = count + 1
   headers[login_name] = logins[(count + id * 7919) % #logins + 1]
   return wrk.format("GET", url, headers)
end

request = function()
   if #logins > 0 then
      return next_login()
   end
   if not unique then
      return req
   end
   count = count + 1
   return wrk.format("GET", prefix .. "/u" .. tag .. tostring(id) .. "-" .. count .. last, headers)
end

if limit then
   response = function(status, headers, body)
      responses = responses + 1
      if responses >= limit then
         wrk.thread:stop()
      end
   end
end
