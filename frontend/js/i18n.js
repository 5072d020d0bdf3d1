// Labels in Chinese (the default) and English. The choice is kept in the
// browser so that it survives a reload.

const STORAGE_KEY = 'crm.lang';

const zh = {
  'app.title': '销售客户管理',
  'skip': '跳到主要内容',
  'nav.label': '主导航',
  'nav.overview': '概览',
  'nav.customers': '客户',
  'nav.import': '导入',
  'nav.followups': '跟进',
  'nav.logout': '退出登录',
  'lang.other': 'English',
  'lang.switch': 'Switch to English',

  'common.save': '保存',
  'common.cancel': '取消',
  'common.edit': '编辑',
  'common.delete': '删除',
  'common.close': '关闭',
  'common.actions': '操作',
  'common.loading': '加载中…',
  'common.empty': '暂无数据',
  'common.search': '搜索',
  'common.export': '导出 CSV',
  'common.saving': '正在保存…',
  'common.none': '（空）',
  'common.other': '其他',
  'common.sortBy': '按“{col}”排序',
  'error.network': '无法连接服务器，请稍后重试。',
  'error.badReply': '服务器返回了无法识别的数据。',
  'error.status': '请求失败（{status}）',

  'pager.label': '分页',
  'pager.info': '第 {page} / {pages} 页，共 {total} 条',
  'pager.prev': '上一页',
  'pager.next': '下一页',
  'pager.size': '每页',

  'login.title': '登录',
  'login.subtitle': '请使用管理员账号登录',
  'login.username': '用户名',
  'login.password': '密码',
  'login.submit': '登录',
  'login.busy': '正在登录…',
  'login.loggedOut': '已退出登录。',

  'customer.customerName': '客户名称',
  'customer.intendedProduct': '意向产品',
  'customer.version': '版本',
  'customer.description': '需求描述',
  'customer.solution': '解决方案',
  'customer.type': '类型',
  'customer.module': '模块',
  'customer.statusProgress': '进展状态',
  'customer.reporter': '报告人',
  'customer.createdAt': '创建时间',

  'customers.title': '客户',
  'customers.new': '新建客户',
  'customers.newTitle': '新建客户',
  'customers.editTitle': '编辑客户',
  'customers.search': '搜索全部客户',
  'customers.created': '客户已创建。',
  'customers.updated': '客户已更新。',
  'customers.deleted': '客户已删除。',
  'customers.confirmDelete': '确定删除客户“{name}”吗？此操作无法撤销。',
  'customers.exported': '已导出 {n} 位客户。',
  'customers.file': '客户',

  'import.title': '导入客户',
  'import.drop': '把 .xlsx 或 .csv 文件拖放到此页面，或',
  'import.choose': '选择文件',
  'import.selected': '已选择：{name}（{size}）',
  'import.upload': '上传并导入',
  'import.uploading': '正在上传… {pct}%',
  'import.processing': '上传完成，服务器正在处理…',
  'import.result': '已导入 {n} 条，跳过 {m} 条重复',
  'import.badType': '只能导入 .xlsx 或 .csv 文件。',
  'import.none': '请先选择一个文件。',
  'import.template': '下载导入模板（CSV）',
  'import.noteTitle': '文件格式说明',
  'import.noteHeader': '第一行是表头，不会导入。从第二行起，每行一位客户，各列依次为：',
  'import.noteDup': '需求描述与已有客户完全相同（逐字比较，空格和大小写都算）的行视为重复，会被跳过；同一文件里描述重复的行只导入第一行。少于两列的行会被忽略。',
  'import.noteExport': '客户页导出的 CSV 文件使用同样的列顺序，可以直接再次导入。',

  'followup.customerName': '客户名称',
  'followup.dealStatus': '成交状态',
  'followup.customerLevel': '客户等级',
  'followup.industry': '行业',
  'followup.followUpTime': '跟进时间',
  'followup.state': '提醒状态',
  'followup.createdAt': '创建时间',

  'state.waiting': '等待中',
  'state.due': '已到期',
  'state.announced': '已提醒',

  'followups.title': '跟进',
  'followups.new': '新建跟进',
  'followups.newTitle': '新建跟进',
  'followups.editTitle': '编辑跟进',
  'followups.search': '搜索全部跟进',
  'followups.created': '跟进已创建。',
  'followups.updated': '跟进已更新。',
  'followups.deleted': '跟进已删除。',
  'followups.remindAgain': '再次提醒',
  'followups.reminded': '已设为再次提醒。',
  'followups.confirmDelete': '确定删除与“{name}”的跟进吗？此操作无法撤销。',
  'followups.exported': '已导出 {n} 条跟进。',
  'followups.file': '跟进',
  'followups.viewTable': '列表',
  'followups.viewAgenda': '日程',
  'followups.viewLabel': '显示方式',
  'followups.timeHint': '按本机时区（{zone}）填写',
  'followups.badTime': '请填写跟进时间。',
  'agenda.overdue': '已过期',
  'agenda.today': '今天',
  'agenda.upcoming': '即将到来',
  'agenda.empty': '这里没有跟进。',

  'overview.title': '概览',
  'overview.customers': '客户总数',
  'overview.followups': '跟进总数',
  'overview.due': '已到期待提醒',
  'overview.next7': '未来 7 天的跟进',
  'overview.byStatus': '客户按进展状态',
  'overview.byType': '客户按类型',
  'overview.byDeal': '跟进按成交状态',
  'overview.next7Chart': '未来 7 天每日到期的跟进',
  'overview.noData': '暂无数据',
};

const en = {
  'app.title': 'Sales CRM',
  'skip': 'Skip to main content',
  'nav.label': 'Main navigation',
  'nav.overview': 'Overview',
  'nav.customers': 'Customers',
  'nav.import': 'Import',
  'nav.followups': 'Follow-ups',
  'nav.logout': 'Log out',
  'lang.other': '中文',
  'lang.switch': '切换到中文',

  'common.save': 'Save',
  'common.cancel': 'Cancel',
  'common.edit': 'Edit',
  'common.delete': 'Delete',
  'common.close': 'Close',
  'common.actions': 'Actions',
  'common.loading': 'Loading…',
  'common.empty': 'Nothing here yet',
  'common.search': 'Search',
  'common.export': 'Export CSV',
  'common.saving': 'Saving…',
  'common.none': '(empty)',
  'common.other': 'Other',
  'common.sortBy': 'Sort by “{col}”',
  'error.network': 'The server cannot be reached. Please try again.',
  'error.badReply': 'The server sent a reply that cannot be read.',
  'error.status': 'Request failed ({status})',

  'pager.label': 'Pages',
  'pager.info': 'Page {page} of {pages}, {total} in all',
  'pager.prev': 'Previous',
  'pager.next': 'Next',
  'pager.size': 'Per page',

  'login.title': 'Log in',
  'login.subtitle': 'Log in with the administrator account',
  'login.username': 'User name',
  'login.password': 'Password',
  'login.submit': 'Log in',
  'login.busy': 'Logging in…',
  'login.loggedOut': 'You have logged out.',

  'customer.customerName': 'Customer name',
  'customer.intendedProduct': 'Intended product',
  'customer.version': 'Version',
  'customer.description': 'Description',
  'customer.solution': 'Solution',
  'customer.type': 'Type',
  'customer.module': 'Module',
  'customer.statusProgress': 'Progress status',
  'customer.reporter': 'Reporter',
  'customer.createdAt': 'Created',

  'customers.title': 'Customers',
  'customers.new': 'New customer',
  'customers.newTitle': 'New customer',
  'customers.editTitle': 'Edit customer',
  'customers.search': 'Search all customers',
  'customers.created': 'Customer created.',
  'customers.updated': 'Customer updated.',
  'customers.deleted': 'Customer deleted.',
  'customers.confirmDelete': 'Delete the customer “{name}”? This cannot be undone.',
  'customers.exported': 'Exported {n} customers.',
  'customers.file': 'customers',

  'import.title': 'Import customers',
  'import.drop': 'Drop an .xlsx or .csv file on this page, or',
  'import.choose': 'choose a file',
  'import.selected': 'Selected: {name} ({size})',
  'import.upload': 'Upload and import',
  'import.uploading': 'Uploading… {pct}%',
  'import.processing': 'Uploaded; the server is working…',
  'import.result': 'Imported {n}, skipped {m} as duplicates',
  'import.badType': 'Only .xlsx or .csv files can be imported.',
  'import.none': 'Choose a file first.',
  'import.template': 'Download the import template (CSV)',
  'import.noteTitle': 'File layout',
  'import.noteHeader': 'The first row is a header and is not imported. From the second row on, one customer per row, in these columns:',
  'import.noteDup': 'A row whose description equals that of a stored customer exactly (character for character, spaces and letter case included) is a duplicate and is skipped; within one file only the first of several rows with the same description is imported. Rows with fewer than two columns are ignored.',
  'import.noteExport': 'The customer export uses the same column order, so an exported file can be imported again.',

  'followup.customerName': 'Customer name',
  'followup.dealStatus': 'Deal status',
  'followup.customerLevel': 'Customer level',
  'followup.industry': 'Industry',
  'followup.followUpTime': 'Follow-up time',
  'followup.state': 'Reminder',
  'followup.createdAt': 'Created',

  'state.waiting': 'Waiting',
  'state.due': 'Due',
  'state.announced': 'Announced',

  'followups.title': 'Follow-ups',
  'followups.new': 'New follow-up',
  'followups.newTitle': 'New follow-up',
  'followups.editTitle': 'Edit follow-up',
  'followups.search': 'Search all follow-ups',
  'followups.created': 'Follow-up created.',
  'followups.updated': 'Follow-up updated.',
  'followups.deleted': 'Follow-up deleted.',
  'followups.remindAgain': 'Remind again',
  'followups.reminded': 'The reminder will be sent again.',
  'followups.confirmDelete': 'Delete the follow-up with “{name}”? This cannot be undone.',
  'followups.exported': 'Exported {n} follow-ups.',
  'followups.file': 'follow-ups',
  'followups.viewTable': 'Table',
  'followups.viewAgenda': 'Agenda',
  'followups.viewLabel': 'View',
  'followups.timeHint': 'In this device’s time zone ({zone})',
  'followups.badTime': 'Enter the follow-up time.',
  'agenda.overdue': 'Overdue',
  'agenda.today': 'Today',
  'agenda.upcoming': 'Upcoming',
  'agenda.empty': 'No follow-ups here.',

  'overview.title': 'Overview',
  'overview.customers': 'Customers',
  'overview.followups': 'Follow-ups',
  'overview.due': 'Due, not yet announced',
  'overview.next7': 'Follow-ups in the next 7 days',
  'overview.byStatus': 'Customers by progress status',
  'overview.byType': 'Customers by type',
  'overview.byDeal': 'Follow-ups by deal status',
  'overview.next7Chart': 'Follow-ups due per day, next 7 days',
  'overview.noData': 'No data yet',
};

const dictionaries = { zh, en };
const locales = { zh: 'zh-CN', en: 'en' };
const listeners = new Set();

function readStoredLang() {
  try {
    const stored = localStorage.getItem(STORAGE_KEY);
    return stored in dictionaries ? stored : 'zh';
  } catch {
    return 'zh';
  }
}

let current = readStoredLang();

export function getLang() {
  return current;
}

// The BCP 47 tag of the current language, for <html lang> and Intl.
export function locale() {
  return locales[current];
}

export function setLang(lang) {
  if (!(lang in dictionaries) || lang === current) return;
  current = lang;
  try {
    localStorage.setItem(STORAGE_KEY, lang);
  } catch {
    // Private windows may refuse storage; the switch still holds for this page.
  }
  for (const fn of listeners) fn(lang);
}

export function onLangChange(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

// t('pager.info', { page: 1 }) fills {page}; an unknown key shows itself so
// that a missing label is easy to spot.
export function t(key, vars) {
  const text = dictionaries[current][key] ?? dictionaries.zh[key] ?? key;
  if (!vars) return text;
  return text.replace(/\{(\w+)\}/g, (m, name) => (name in vars ? String(vars[name]) : m));
}
