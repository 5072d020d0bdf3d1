// The record fields as the server's field tables list them (src/models):
// keys, labels in both languages, how a form edits each, its column in
// exports and whether the import reads it. Written by
// scripts/make-field-files.py; do not edit.

export const FIELDS = {
  "customer": [
    {"key": "id", "zh": "编号", "en": "ID", "form": "none", "column": null, "imported": false},
    {"key": "createdAt", "zh": "创建时间", "en": "Created", "form": "none", "column": null, "imported": false},
    {"key": "customerName", "zh": "客户名称", "en": "Customer name", "form": "line", "column": 0, "imported": true},
    {"key": "intendedProduct", "zh": "意向产品", "en": "Intended product", "form": "line", "column": 8, "imported": true},
    {"key": "version", "zh": "版本", "en": "Version", "form": "line", "column": 1, "imported": true},
    {"key": "description", "zh": "需求描述", "en": "Description", "form": "text", "column": 2, "imported": true},
    {"key": "solution", "zh": "解决方案", "en": "Solution", "form": "text", "column": 3, "imported": true},
    {"key": "type", "zh": "类型", "en": "Type", "form": "choice", "column": 4, "imported": true},
    {"key": "module", "zh": "模块", "en": "Module", "form": "choice", "column": 5, "imported": true},
    {"key": "statusProgress", "zh": "进展状态", "en": "Progress status", "form": "choice", "column": 6, "imported": true},
    {"key": "reporter", "zh": "报告人", "en": "Reporter", "form": "line", "column": 7, "imported": true},
    {"key": "owner", "zh": "负责人", "en": "Owner", "form": "owner", "column": 9, "imported": false},
    {"key": "contactName", "zh": "联系人", "en": "Contact name", "form": "line", "column": 10, "imported": true},
    {"key": "phone", "zh": "电话", "en": "Phone", "form": "tel", "column": 11, "imported": true},
    {"key": "email", "zh": "邮箱", "en": "E-mail", "form": "email", "column": 12, "imported": true},
    {"key": "company", "zh": "公司", "en": "Company", "form": "line", "column": 13, "imported": true},
    {"key": "address", "zh": "地址", "en": "Address", "form": "line", "column": 14, "imported": true},
    {"key": "website", "zh": "网站", "en": "Website", "form": "url", "column": 15, "imported": true},
    {"key": "tags", "zh": "标签", "en": "Tags", "form": "tags", "column": 16, "imported": true},
    {"key": "dealAmount", "zh": "成交金额", "en": "Deal amount", "form": "amount", "column": 17, "imported": true},
    {"key": "expectedCloseDate", "zh": "预计成交日期", "en": "Expected close date", "form": "date", "column": 18, "imported": true}
  ],
  "followup": [
    {"key": "id", "zh": "编号", "en": "ID", "form": "none", "column": null, "imported": false},
    {"key": "createdAt", "zh": "创建时间", "en": "Created", "form": "none", "column": 6, "imported": false},
    {"key": "customerName", "zh": "客户名称", "en": "Customer name", "form": "line", "column": 0, "imported": false},
    {"key": "dealStatus", "zh": "成交状态", "en": "Deal status", "form": "choice", "column": 1, "imported": false},
    {"key": "customerLevel", "zh": "客户等级", "en": "Customer level", "form": "choice", "column": 2, "imported": false},
    {"key": "industry", "zh": "行业", "en": "Industry", "form": "choice", "column": 3, "imported": false},
    {"key": "followUpTime", "zh": "跟进时间", "en": "Follow-up time", "form": "time", "column": 4, "imported": false},
    {"key": "notificationSent", "zh": "已提醒", "en": "Announced", "form": "none", "column": 5, "imported": false},
    {"key": "completedAt", "zh": "完成时间", "en": "Completed", "form": "none", "column": 7, "imported": false},
    {"key": "outcome", "zh": "结果", "en": "Outcome", "form": "text", "column": 8, "imported": false},
    {"key": "owner", "zh": "负责人", "en": "Owner", "form": "owner", "column": 9, "imported": false},
    {"key": "customerId", "zh": "客户编号", "en": "Customer ID", "form": "none", "column": 10, "imported": false},
    {"key": "kind", "zh": "跟进方式", "en": "Kind", "form": "pick", "column": 11, "imported": false, "options": ["call", "visit", "meeting", "email", "other"]},
    {"key": "notes", "zh": "跟进要点", "en": "Notes", "form": "text", "column": 12, "imported": false}
  ]
};
