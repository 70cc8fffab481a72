-- wrk script for bench/store_soak.sh: absolute-URI keep-alive requests for
-- the proxy. One request in five is a unique "/s/" path (no-store, stored
-- as a violation); the others go to 2,000 cacheable "/c/K/SIZE" objects of
-- 1 to 100 KiB, SIZE fixed per K. TARGET_HOST is the origin's host:port.
local host = os.getenv("TARGET_HOST")
local next_id = 1

setup = function(thread)
   thread:set("id", next_id)
   next_id = next_id + 1
end

local count = 0

init = function(args)
   math.randomseed(id * 7919 + os.time())
end

local function size_of(k)
   return 1024 + (k * 7919) % (100 * 1024 - 1024 + 1)
end

request = function()
   count = count + 1
   local path
   if math.random(5) == 1 then
      path = string.format("/s/%d-%d/%d", id, count, size_of(count))
   else
      local k = math.random(0, 1999)
      path = string.format("/c/%d/%d", k, size_of(k))
   end
   return wrk.format("GET", "http://" .. host .. path,
                     { ["Host"] = host, ["Proxy-Connection"] = "keep-alive" })
end
