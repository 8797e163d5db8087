-- wrk script of bench/item_change.sh: POST /kds/item-status over a fixed set
-- of items per wrk thread, each marked done and then not done in turn, so
-- the state file keeps its size through the run.
local thread_count = 0
function setup(thread)
  thread:set("thread_number", thread_count)
  thread_count = thread_count + 1
end

local n = 0
local ITEMS = 200
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"

function request()
  n = n + 1
  local status = (math.floor(n / ITEMS) % 2 == 0) and "completed" or "active"
  local body = string.format('{"order_id":"square:bench-change-%d","item_id":"item-%d","status":"%s"}',
    thread_number or 0, n % ITEMS, status)
  return wrk.format(nil, "/kds/item-status", nil, body)
end
