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
-- QUERY gives every request a query of its own after the URL, 13 letters
-- long, from the request's number k (thread, count and QUERY_BASE, so that
-- runs with other bases make other URLs): "permuted" sends the k-th
-- permutation of "abcdefghijklm", so every URL is a permutation of every
-- other's bytes; "counter" sends "u=" and k in eleven base-13 letters, an
-- ordinary counter URL of the same length. Letters, not digits: the
-- origin takes the body size from the last number of the URL.
-- DELAY_MS, when set, makes each connection wait that many milliseconds
-- before each request, so that a run's rate stays near connections * 1000
-- / DELAY_MS whatever the proxy could take.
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
local query = os.getenv("QUERY")
local query_base = tonumber(os.getenv("QUERY_BASE") or "") or 0
local delay_ms = tonumber(os.getenv("DELAY_MS") or "")
local QUERY_LETTERS = "abcdefghijklm"
-- Requests a thread may send before its numbers reach the next thread's.
local QUERY_THREAD_SPAN = 10000000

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

-- The k-th permutation of QUERY_LETTERS (k below 13!), read as a number
-- in the factorial base: each digit picks one of the letters not yet used.
local permutation = function(k)
   local left = {}
   local all = 1
   for i = 2, #QUERY_LETTERS do
      all = all * i
   end
   k = k % all
   for i = 1, #QUERY_LETTERS do
      left[i] = QUERY_LETTERS:sub(i, i)
   end
   local place = 1
   for i = 2, #left - 1 do
      place = place * i
   end
   local out = {}
   for n = #left - 1, 1, -1 do
      local digit = math.floor(k / place)
      k = k - digit * place
      out[#out + 1] = table.remove(left, digit + 1)
      place = place / n
   end
   out[#out + 1] = left[1]
   return table.concat(out)
end

-- "u=" and k in eleven base-13 digits written as letters.
local counter = function(k)
   local out = {}
   for i = 11, 1, -1 do
      local digit = k % 13
      out[i] = QUERY_LETTERS:sub(digit + 1, digit + 1)
      k = (k - digit) / 13
   end
   return "u=" .. table.concat(out)
end

-- The request with this thread's next query.
local next_query = function()
   count = count + 1
   local k = query_base + id * QUERY_THREAD_SPAN + count
   local text = (query == "permuted") and permutation(k) or counter(k)
   return wrk.format("GET", url .. "?" .. text, headers)
end

if delay_ms then
   delay = function()
      return delay_ms
   end
end

request = function()
   if #logins > 0 then
      return next_login()
   end
   if query then
      return next_query()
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
