-- wrk script of bench/item_change.sh: POST /kds/item-status over a fixed set
-- of items per wrk thread, each marked done and then not done in turn, so
-- the state file keeps its size through the run. With CHANGE=bump in the
-- environment (bench/square_flood.sh), bumps instead: POST /kds/complete
-- over a fixed set of tickets, each bumped and then recalled in turn.
local thread_count = 0
function setup(thread)
  thread:set("thread_number", thread_count)
  thread_count = thread_count + 1
end

local n = 0
local ITEMS = 200
local BUMPS = os.getenv("CHANGE") == "bump"
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"

function request()
  n = n + 1
  local first_half = math.floor(n / ITEMS) % 2 == 0
  if BUMPS then
    local body = string.format('{"order_id":"square:bench-bump-%d-%d"}', thread_number or 0, n % ITEMS)
    return wrk.format(nil, first_half and "/kds/complete" or "/kds/recall", nil, body)
  end
  local status = first_half and "completed" or "active"
  local body = string.format('{"order_id":"square:bench-change-%d","item_id":"item-%d","status":"%s"}',
    thread_number or 0, n % ITEMS, status)
  return wrk.format(nil, "/kds/item-status", nil, body)
end
