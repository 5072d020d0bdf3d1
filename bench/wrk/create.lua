-- POST /api/customers with a realistic body, a different description each
-- time; the token comes from wrk's -H option.
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "report.lua")

wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"

local n = 0
request = function()
  n = n + 1
  local body = string.format(
    '{"customerName":"杭州云启科技有限公司","intendedProduct":"CRM Cloud Enterprise",' ..
    '"version":"v3.1.2","description":"Sales managers need a weekly pipeline view per region ' ..
    'without exporting data; 销售经理希望每周按区域查看商机进展。(bench create %d)",' ..
    '"solution":"Offer a pilot for one region, then extend to all teams after the review.",' ..
    '"type":"New lead","module":"Reporting","statusProgress":"Contacted","reporter":"王芳"}', n)
  return wrk.format(nil, nil, nil, body)
end
