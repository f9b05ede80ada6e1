// The HTML view: one self-contained page (no network access) with, per
// report, a flame graph of outstanding bytes (or descriptors) by stack, a
// search box and the group table. The renderer is the page's own small
// script: the data is embedded as JSON and drawn as positioned boxes.
#include <stdio.h>

#include "leak_report.h"

namespace leak_report {
namespace {

const char kHead[] = R"PAGE(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>leak_report</title>
<style>
body{font:13px sans-serif;margin:12px;color:#222}
h2{font-size:15px;margin:18px 0 4px}
.sum{margin:2px 0 6px}.trunc{color:#b00}
.flame{position:relative;width:100%;overflow:hidden;border:1px solid #ccc;background:#fafafa}
.box{position:absolute;height:17px;box-sizing:border-box;border:1px solid #fff;overflow:hidden;white-space:nowrap;
 text-overflow:ellipsis;font:11px monospace;line-height:15px;padding:0 2px;cursor:pointer;background:#e8a250}
.box.d1{background:#e6b45c}.box.d2{background:#d9863c}.box.d3{background:#eec46a}.box.root{background:#bbb}
.box.hit{background:#8e6cd9;color:#fff}
table{border-collapse:collapse;margin-top:8px;width:100%;table-layout:fixed}
td,th{border:1px solid #ddd;padding:2px 6px;text-align:left;vertical-align:top}th.n{width:7em}th.s{width:auto}
td.n{text-align:right}pre{margin:0;font:11px monospace;white-space:pre-wrap;overflow-wrap:anywhere}
button.order{margin:2px 0 4px;font-size:12px}
svg.plot{border:1px solid #ccc;background:#fff}svg .line{fill:none;stroke-width:1.5}svg .line.total{stroke:#333;stroke-width:2.5}
svg .line.grows{stroke-dasharray:none}.legend .grows{color:#b00;font-weight:bold}
input{margin:4px 0}
</style></head><body>
<h1 style="font-size:17px">leak_report</h1>
<div>search: <input id="search" type="search" placeholder="function, file or module"> <span id="matches"></span></div>
<div id="views"></div>
<script id="data" type="application/json">)PAGE";

const char kTail[] = R"PAGE(</script>
<script>
(function(){
'use strict';
var data=JSON.parse(document.getElementById('data').textContent);
var views=document.getElementById('views');
var ROW=17;
function el(tag,cls,text){var e=document.createElement(tag);if(cls)e.className=cls;if(text!==undefined)e.textContent=text;return e;}
function node(label,module){return {label:label,module:module||'',value:0,children:[],index:{},parent:null,box:null,depth:0};}
// Top-down: rooted at the outermost frames, callees below. Bottom-up:
// rooted at the allocation sites, callers below, so that stacks cut short
// at different depths meet at their site.
function build(groups,bottomUp){
  var root=node('all');
  groups.forEach(function(g){
    if(g.value<=0)return;
    root.value+=g.value;
    var n=root;
    var stack=bottomUp?g.stack.slice().reverse():g.stack;
    var modules=bottomUp?g.modules.slice().reverse():g.modules;
    stack.forEach(function(label,i){
      var c=n.index[label];
      if(!c){c=node(label,modules[i]);c.parent=n;c.depth=n.depth+1;n.index[label]=c;n.children.push(c);}
      c.value+=g.value;n=c;
    });
  });
  return root;
}
function depthOf(n){var d=0;(function walk(m){if(m.depth>d)d=m.depth;m.children.forEach(walk);})(n);return d;}
function Flame(container,root,unit){
  this.c=container;this.root=root;this.unit=unit;this.focus=root;
  container.style.height=((depthOf(root)+1)*ROW+2)+'px';
  var self=this;
  (function make(n){
    var b=el('div','box d'+(n.depth%4)+(n===root?' root':''),n.label);
    b.title=n.label+(n.module?'\n'+n.module:'')+'\n'+n.value+' '+unit;
    b.dataset.value=String(n.value);b.dataset.label=n.label;b.dataset.module=n.module;b.dataset.depth=String(n.depth);
    b.style.top=(n.depth*ROW)+'px';
    b.addEventListener('click',function(ev){ev.stopPropagation();self.zoom(n);});
    n.box=b;container.appendChild(b);
    n.children.forEach(make);
  })(root);
  this.layout();
}
Flame.prototype.zoom=function(n){this.focus=n;this.layout();};
Flame.prototype.layout=function(){
  var f=this.focus,root=this.root;
  function hide(n){n.box.style.display='none';n.children.forEach(hide);}
  function place(n,left,width){
    n.box.style.display='';n.box.style.left=left+'%';n.box.style.width=width+'%';
    var x=left;
    n.children.forEach(function(c){var w=n.value?width*c.value/n.value:0;place(c,x,w);x+=w;});
  }
  hide(root);
  for(var a=f.parent;a;a=a.parent){a.box.style.display='';a.box.style.left='0%';a.box.style.width='100%';}
  place(f,0,100);
};
function cell(tr,text,cls){var td=el('td',cls,text);tr.appendChild(td);return td;}
var search=document.getElementById('search');
function mark(){
  var q=search.value.toLowerCase(),hits=0;
  document.querySelectorAll('.box').forEach(function(b){
    var on=q.length>0&&(b.dataset.label.toLowerCase().indexOf(q)>=0||b.dataset.module.toLowerCase().indexOf(q)>=0);
    b.classList.toggle('hit',on);if(on)hits++;
  });
  document.querySelectorAll('tr.group').forEach(function(tr){
    tr.style.display=!q||tr.textContent.toLowerCase().indexOf(q)>=0?'':'none';
  });
  document.getElementById('matches').textContent=q?hits+' boxes match':'';
}
data.views.forEach(function(v){
  var sec=el('section','view');
  sec.appendChild(el('h2',null,v.title));
  sec.appendChild(el('div','sum',v.summary));
  if(v.truncated)sec.appendChild(el('div','sum trunc','truncated: '+v.truncated));
  var order=el('button','order','bottom-up');sec.appendChild(order);
  var flame=el('div','flame');sec.appendChild(flame);
  var state={bottomUp:false,fg:null};
  function draw(){
    flame.textContent='';
    flame.dataset.order=state.bottomUp?'bottom-up':'top-down';
    state.fg=new Flame(flame,build(v.groups,state.bottomUp),v.unit);
    sec.flame=state.fg;
  }
  draw();
  order.addEventListener('click',function(){
    state.bottomUp=!state.bottomUp;order.textContent=state.bottomUp?'top-down':'bottom-up';draw();mark();
  });
  flame.addEventListener('dblclick',function(){state.fg.zoom(state.fg.root);});
  var t=el('table');var hr=el('tr');
  v.columns.forEach(function(h,i){hr.appendChild(el('th',i+1<v.columns.length?'n':'s',h));});
  t.appendChild(hr);
  v.groups.forEach(function(g){
    var tr=el('tr','group');
    g.cells.forEach(function(x){cell(tr,x,'n');});
    var td=el('td');td.appendChild(el('pre',null,g.frames.join('\n')));tr.appendChild(td);
    t.appendChild(tr);
  });
  sec.appendChild(t);
  views.appendChild(sec);
});
// Growth: the total and the largest groups of a process across its
// reports; groups larger in every report than in the one before are marked.
// Growth: the total and the largest groups of a process across its
// reports; groups larger in every report than in the one before are marked.
// The plot is inline SVG markup, parsed by the page itself.
function esc(x){return String(x).replace(/&/g,'&amp;').replace(/</g,'&lt;').replace(/>/g,'&gt;').replace(/"/g,'&quot;');}
(data.growth||[]).forEach(function(s){
  var sec=el('section','growth');
  sec.appendChild(el('h2',null,s.title));
  var W=760,H=240,P=44,n=s.reports.length;
  var max=1;s.lines.forEach(function(l){l.values.forEach(function(x){if(x>max)max=x;});});
  var colours=['#333','#d62728','#1f77b4','#2ca02c','#9467bd','#ff7f0e','#8c564b','#e377c2','#17becf'];
  var m='<svg class="plot" width="'+W+'" height="'+H+'">';
  m+='<line x1="'+P+'" y1="'+(H-P)+'" x2="'+(W-P/2)+'" y2="'+(H-P)+'" stroke="#999"></line>';
  m+='<line x1="'+P+'" y1="'+(P/2)+'" x2="'+P+'" y2="'+(H-P)+'" stroke="#999"></line>';
  m+='<text x="2" y="'+(P/2+4)+'" font-size="10">'+max+'</text>';
  function px(i){return P+(n>1?i*(W-1.5*P)/(n-1):0);}
  s.reports.forEach(function(r,i){
    if(n>12&&i%Math.ceil(n/12)!==0&&i!==n-1)return;
    m+='<text x="'+(px(i)-4)+'" y="'+(H-P+14)+'" font-size="10">'+esc(r)+'</text>';
  });
  s.lines.forEach(function(l,k){
    var pts=l.values.map(function(x,i){return px(i).toFixed(1)+','+(H-P-(x/max)*(H-1.5*P)).toFixed(1);}).join(' ');
    m+='<polyline class="line'+(k===0?' total':'')+(l.grows?' grows':'')+'" points="'+pts+'" stroke="'+
      colours[k%colours.length]+'" data-label="'+esc(l.label)+'" data-values="'+l.values.join(',')+'"><title>'+
      esc(l.label)+'</title></polyline>';
  });
  var plot=el('div','plotbox');plot.innerHTML=m+'</svg>';sec.appendChild(plot);
  var legend=el('ul','legend');
  s.lines.forEach(function(l,k){
    var li=el('li',l.grows?'grows':null,(k===0?'':'#'+k+' ')+l.label+(l.grows?' (grows in every report)':''));
    li.style.borderLeft='12px solid '+colours[k%colours.length];li.style.paddingLeft='4px';
    legend.appendChild(li);
  });
  sec.appendChild(legend);
  views.appendChild(sec);
});
search.addEventListener('input',mark);
})();
</script>
</body></html>
)PAGE";

std::string esc_frames(const Log &log, const Resolved *resolved, const std::vector<uint32_t> &frames) {
  // The frames as the text view shows them, one line each.
  std::string out = "[";
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame &f = log.frames[frames[i]];
    std::string line;
    char head[48];
    snprintf(head, sizeof head, "#%02zu  pc %08x  ", i, f.pc);
    line = head;
    const std::vector<SourceFrame> *src =
        resolved != nullptr && frames[i] < resolved->size() && !(*resolved)[frames[i]].empty() ? &(*resolved)[frames[i]]
                                                                                               : nullptr;
    if (src == nullptr) {
      line += demangled(log.strings[f.symbol]) + " (" + log.strings[f.module] + ")";
    } else {
      for (size_t k = 0; k < src->size(); ++k) {
        if (k) line += "  <- inlined in ";
        line += (*src)[k].function.empty() ? log.strings[f.symbol] : (*src)[k].function;
        if (!(*src)[k].file.empty()) line += "  " + (*src)[k].file + ":" + std::to_string((*src)[k].line);
      }
      line += "  (" + log.strings[f.module] + ")";
    }
    out += (i ? ",\"" : "\"") + json_escape(line) + "\"";
  }
  return out + "]";
}

// The flame graph's stack of one group, outermost first, one entry per
// inlined level: "stack" (the labels) and "modules" (the module of each).
std::string stack_json(const Log &log, const Resolved *resolved, const std::vector<uint32_t> &frames) {
  std::string labels, modules;
  for (size_t i = frames.size(); i-- > 0;) {
    const std::vector<std::string> l = frame_labels(log, resolved, frames[i]);
    const std::string module = json_escape(log.strings[log.frames[frames[i]].module]);
    for (size_t k = l.size(); k-- > 0;) {
      labels += (labels.empty() ? "\"" : ",\"") + json_escape(l[k]) + "\"";
      modules += (modules.empty() ? "\"" : ",\"") + module + "\"";
    }
  }
  if (labels.empty()) {
    labels = "\"[no frames]\"";
    modules = "\"\"";
  }
  return "[" + labels + "],\"modules\":[" + modules + "]";
}

std::string page(const std::string &views, const std::string &growth = "") {
  return std::string(kHead) + "{\"views\":[" + views + "],\"growth\":[" + growth + "]}" + kTail;
}

std::string percent(uint64_t part, uint64_t whole) {
  char b[32];
  snprintf(b, sizeof b, "%.1f%%", whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return b;
}

// Grouped by leaf, a group is drawn as its key alone.
std::string group_stack_json(const Log &log, const Resolved *resolved, const std::string &key,
                             const std::vector<uint32_t> &frames) {
  if (key.empty()) return stack_json(log, resolved, frames);
  return "[\"" + json_escape(key) + "\"],\"modules\":[\"\"]";
}

// Numbers also become JSON strings, since the script puts each cell into the table as plain text.
std::string cells(std::initializer_list<std::string> xs) {
  std::string out = "[";
  bool first = true;
  for (const std::string &x : xs) {
    out += (first ? "\"" : ",\"") + json_escape(x) + "\"";
    first = false;
  }
  return out + "]";
}

}  // namespace

std::string format_html(const View &v) {
  const Log &log = *v.log;
  std::string views;
  for (size_t n = 0; n < v.reports.size(); ++n) {
    const size_t index = v.reports[n];
    const Report &r = log.reports[index];
    const bool memory = r.kind == Kind::kMemory;
    const Shaped sh = shape(log, r, v.resolved, v.shape);
    const Totals &t = sh.all;
    const size_t ngroups = sh.groups.size() + sh.hidden_groups + sh.suppressed_groups;
    std::string summary = memory ? std::to_string(t.bytes) + " bytes in " + plural(t.count, "block", "blocks") + ", "
                                 : plural(t.count, "descriptor", "descriptors") + ", ";
    summary += plural(ngroups, "group", "groups");
    if (sh.suppressed_groups != 0) summary += "; " + plural(sh.suppressed_groups, "group", "groups") + " suppressed";
    if (sh.hidden_groups != 0) summary += "; " + plural(sh.hidden_groups, "group", "groups") + " not shown";
    if (n) views += ",";
    views += "{\"title\":\"" + json_escape(report_title(log, index)) + "\",\"summary\":\"" + json_escape(summary) +
             "\",\"unit\":\"" + (memory ? "bytes" : "descriptors") + "\",\"truncated\":\"" +
             json_escape(r.truncated ? r.truncation : "") + "\",\"columns\":" +
             (memory ? cells({"bytes", "%", "blocks", "stack"}) : cells({"descriptors", "%", "fds", "stack"})) +
             ",\"groups\":[";
    for (size_t i = 0; i < sh.groups.size(); ++i) {
      const Group &g = sh.groups[i];
      std::string fds;
      for (size_t k = 0; k < g.ids.size(); ++k) fds += (k ? " " : "") + std::to_string(g.ids[k]);
      const std::string pct = percent(memory ? g.bytes : g.count, memory ? t.bytes : t.count);
      views += i ? ",{" : "{";
      views += "\"value\":" + std::to_string(memory ? g.bytes : g.count) + ",\"cells\":" +
               (memory ? cells({std::to_string(g.bytes), pct, std::to_string(g.count)})
                       : cells({std::to_string(g.count), pct, fds})) +
               ",\"stack\":" + group_stack_json(log, v.resolved, g.key, g.frames) +
               ",\"frames\":" + esc_frames(log, v.resolved, g.frames) + "}";
    }
    views += "]}";
  }
  std::string growth;
  for (size_t i = 0; i < v.growth.size(); ++i) {
    const Series &s = v.growth[i];
    const bool memory = s.kind == Kind::kMemory;
    growth += i ? ",{" : "{";
    growth += "\"title\":\"" +
              json_escape("growth of pid " + (s.pid == kNoId ? std::string("?") : std::to_string(s.pid)) + ", " +
                          kind_name(s.kind) + " (" + (memory ? "bytes" : "descriptors") + ") across " +
                          plural(s.reports.size(), "report", "reports")) +
              "\",\"reports\":[";
    for (size_t k = 0; k < s.reports.size(); ++k) growth += (k ? "," : "") + std::to_string(s.reports[k] + 1);
    growth += "],\"lines\":[{\"label\":\"total\",\"grows\":false,\"values\":[";
    for (size_t k = 0; k < s.totals.size(); ++k) growth += (k ? "," : "") + std::to_string(s.totals[k]);
    growth += "]}";
    for (const Series::Row &row : s.rows) {
      const std::string label =
          !row.group.key.empty() ? row.group.key
          : row.group.frames.empty() ? std::string("[no frames]")
                                     : frame_labels(log, v.resolved, row.group.frames[0]).front();
      growth += ",{\"label\":\"" + json_escape(label) + "\",\"grows\":" + (row.grows ? "true" : "false") +
                ",\"values\":[";
      for (size_t k = 0; k < row.values.size(); ++k) growth += (k ? "," : "") + std::to_string(row.values[k]);
      growth += "]}";
    }
    growth += "]}";
  }
  return page(views, growth);
}

std::string format_html(const ComparisonView &v) {
  const Log &log = *v.log;
  const Report &a = log.reports[v.before];
  const bool memory = a.kind == Kind::kMemory;
  const std::vector<GroupChange> changes = compare(log, a, log.reports[v.after], v.resolved, v.shape);
  int64_t grown = 0, delta = 0;
  for (const GroupChange &c : changes) {
    const int64_t d = memory ? c.bytes_delta() : c.count_delta();
    delta += d;
    if (d > 0) grown += d;
  }
  const std::string unit = memory ? "bytes" : "descriptors";
  std::string summary = "change " + std::to_string(delta) + " " + unit + "; the flame graph shows the growth (" +
                        std::to_string(grown) + " " + unit + ")";
  std::string views = "{\"title\":\"" + json_escape(report_title(log, v.before) + "  ->  " + report_title(log, v.after)) +
                      "\",\"summary\":\"" + json_escape(summary) + "\",\"unit\":\"" + unit + "\",\"truncated\":\"" +
                      ((a.truncated || log.reports[v.after].truncated) ? "a compared report is incomplete" : "") +
                      "\",\"columns\":" + cells({"change", "before", "after", "", "stack"}) + ",\"groups\":[";
  bool first = true;
  for (const GroupChange &c : changes) {
    if (c.change == Change::kUnchanged) continue;
    const int64_t d = memory ? c.bytes_delta() : c.count_delta();
    const uint64_t before = memory ? c.bytes_before : c.count_before;
    const uint64_t after = memory ? c.bytes_after : c.count_after;
    views += first ? "{" : ",{";
    first = false;
    views += "\"value\":" + std::to_string(d > 0 ? d : 0) + ",\"cells\":" +
             cells({(d > 0 ? "+" : "") + std::to_string(d), std::to_string(before), std::to_string(after),
                    change_name(c.change)}) +
             ",\"stack\":" + group_stack_json(log, v.resolved, c.key, c.frames) +
             ",\"frames\":" + esc_frames(log, v.resolved, c.frames) + "}";
  }
  views += "]}";
  return page(views);
}

}  // namespace leak_report
